// The border export rules: their table, the operations that add and remove them, and their
// store record 1004 (one per subject of a "from" interface, every destination in it).
#include "qzd/router/borderrules.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "libqz/base/thread.h"
#include "libqz/store/recfile.h"
#include "libqz/subject/subject.h"
#include "qzd/router/config.h"
#include "qzd/router/msgptr.h"

namespace qzrd::border {

// ---- the table ----

int ExportRule::indexOf(const std::string &name) const
{
    for (size_t i = 0; i < to.size(); ++i)
        if (to[i] == name) return static_cast<int>(i);
    return -1;
}

// The callback runs while the live maps are being walked, so it must not add or remove rules. A
// caller that wants to change the table collects what it needs first, as removeBorderExport does.
void ExportRules::forEachRule(
    const std::function<void(const std::string &from, const ExportRule &)> &fn) const
{
    for (const auto &[from, bySubject] : rules_)
        for (const auto &[subject, rule] : bySubject) fn(from, rule);
}

// Looks up without operator[], so asking about an unknown interface leaves no empty entry behind.
// The pointer stays good until that rule is erased, since map nodes do not move when others come
// and go.
ExportRule *ExportRules::find(const std::string &from, const std::string &subject)
{
    const auto it = rules_.find(from);
    if (it == rules_.end()) return nullptr;
    const auto rule = it->second.find(subject);
    return rule == it->second.end() ? nullptr : &rule->second;
}

ExportRule &ExportRules::findOrMake(const std::string &from, const std::string &subject,
                                    zinq_u64 recordId)
{
    auto &bySubject = rules_[from];
    auto [it, made] = bySubject.try_emplace(subject);
    // Only a new rule takes `recordId`; one that exists keeps its own. When a record with several
    // destinations is read back, the first makes the rule with the id and the later ones find it.
    if (made) {
        it->second.subject = subject;
        it->second.recordId = recordId;
    }
    return it->second;
}

bool ExportRules::addDestination(ExportRule &rule, const std::string &to, bool localOnly)
{
    // A destination that is there keeps the local-only mark it has, even when the call asks for
    // the other one. To change the mark, the destination has to be removed and added again.
    if (rule.indexOf(to) >= 0) return false;
    rule.to.push_back(to);
    rule.localOnly.push_back(localOnly);
    return true;
}

// `wasLocalOnly` must not be null, and it is written only when the destination is found.
bool ExportRules::removeDestination(ExportRule &rule, const std::string &to, bool *wasLocalOnly)
{
    const int index = rule.indexOf(to);
    if (index < 0) return false;
    const size_t i = static_cast<size_t>(index);
    *wasLocalOnly = rule.localOnly[i];
    // Both vectors get the same swap, or the marks would belong to the wrong destinations.
    // Removing A from {A, B, C} leaves {C, B}, so positions held from before the call no longer
    // count. When the last one is removed it moves onto itself and is then popped.
    rule.to[i] = std::move(rule.to.back());
    rule.localOnly[i] = rule.localOnly.back();
    rule.to.pop_back();
    rule.localOnly.pop_back();
    return true;
}

// A reference or pointer to the rule is dangling after this call if the rule had no destination
// left, so callers make it their last use of the rule.
void ExportRules::dropIfEmpty(const std::string &from, const std::string &subject)
{
    const auto it = rules_.find(from);
    if (it == rules_.end()) return;
    const auto rule = it->second.find(subject);
    if (rule != it->second.end() && rule->second.to.empty()) it->second.erase(rule);
    if (it->second.empty()) rules_.erase(it);
}

// ---- the operations ----

namespace {


// A refusal: into the caller's buffer (when given) and the configuration log, else the daemon
// log with the instance as context; as every configuration operation reports one.
void configError(RoutingConfig &c, char *err, size_t errSize, const std::string &context,
                 const std::string &text)
{
    // With a buffer, the configuration log gets the buffer's text, so a message longer than
    // `errSize` - 1 is cut in the log too. A buffer of size 0 counts as none and the whole text is
    // logged.
    if (err != nullptr && errSize > 0) {
        snprintf(err, errSize, "%s", text.c_str());
        if (c.logs.configLog) c.logs.configLog("", err);
        return;
    }
    if (c.logs.log) c.logs.log(context, text);
    if (c.logs.configLog) c.logs.configLog("", text);
}

// The pattern as the rules keep it (its dotted text read back from the wire form); false when
// it does not parse or is empty.
bool parseSubject(const char *subject, std::string *out)
{
    // Going to the wire form and back gives one spelling for the map key. Adding and removing both
    // come through here, so they look up the same text. `out` is left alone on failure.
    zinq_u8 wire[256];
    if (subject == nullptr || _zinqSubject_InitFromString(wire, sizeof wire, subject) < 0)
        return false;
    if (wire[2] == 0) return false; // no token
    char text[256];
    if (_zinqSubject_ToString(text, sizeof text, wire) == nullptr) return false;
    *out = text;
    return true;
}

// An interface of the instance: one of its neighbors or local networks.
bool isInterface(InstanceConfig &inst, const char *name)
{
    return name != nullptr &&
           (inst.findNeighbor(name) != nullptr || inst.findLocal(name) != nullptr);
}

// Called after the table and the store agree: with 4 for an added destination and 5 for a removed
// one.
void rulesChanged(RoutingConfig &c, int code)
{
    if (c.apply.exportRulesChanged) c.apply.exportRulesChanged(code);
}

MsgPtr makeMsg()
{
    zinqMsg m = nullptr;
    if (zinqMsg_Create(&m) != ZINQ_OK) return nullptr;
    return MsgPtr(m);
}

// The record's image: "inst", "esubj", "nnam", then per destination in order an unnamed
// message holding its name unnamed and "locl" 1 when it is local-only.
zinq_status ruleRecordBytes(const InstanceConfig &inst, const std::string &subject,
                            const std::string &from, const ExportRule &rule,
                            std::vector<zinq_u8> *out)
{
    MsgPtr m = makeMsg();
    if (!m) return ZINQ_NO_MEMORY;
    // The chain stops at the first failure, and `ok` then keeps the loop below from running.
    bool ok = zinqMsg_AddStringEx(m.get(), "inst", inst.name.c_str(), 0) == ZINQ_OK &&
              zinqMsg_AddStringEx(m.get(), "esubj", subject.c_str(), 0) == ZINQ_OK &&
              zinqMsg_AddStringEx(m.get(), "nnam", from.c_str(), 0) == ZINQ_OK;
    // "locl" is left out for an ordinary destination; replayExportRuleRecord takes a missing one
    // as 0. The destinations are written in the order of `to`, so a replay rebuilds the rule in
    // that order.
    for (size_t i = 0; ok && i < rule.to.size(); ++i) {
        MsgPtr sub = makeMsg();
        ok = sub && zinqMsg_AddStringEx(sub.get(), nullptr, rule.to[i].c_str(), 0) == ZINQ_OK &&
             (!rule.localOnly[i] || zinqMsg_AddU32Ex(sub.get(), "locl", 1, 0) == ZINQ_OK) &&
             zinqMsg_AddMsgEx(m.get(), nullptr, sub.get(), 0) == ZINQ_OK;
    }
    const void *image = nullptr;
    zinq_u32 size = 0;
    // Whatever status a message call failed with, the caller sees ZINQ_NO_MEMORY.
    if (!ok || zinqMsg_GetAsBytes(m.get(), &image) != ZINQ_OK ||
        zinqMsg_GetByteSize(m.get(), &size) != ZINQ_OK)
        return ZINQ_NO_MEMORY;
    const auto *p = static_cast<const zinq_u8 *>(image);
    // The bytes are copied out because `m` is released on return.
    out->assign(p, p + size);
    return ZINQ_OK;
}

// The names the store may give a rule: those a neighbor or local network can have.
bool isConfigName(const char *name)
{
    // A null name gets length 0 and is refused together with the empty one.
    const size_t n = name != nullptr ? strlen(name) : 0;
    if (n == 0 || n > kMaxConfigName) return false;
    for (size_t i = 0; i < n; ++i) {
        // isalnum is undefined for negative values, which a plain char can hold for bytes from
        // 0x80 on, hence the cast.
        const unsigned char ch = static_cast<unsigned char>(name[i]);
        if (!isalnum(ch) && ch != '-' && ch != '.') return false;
    }
    return true;
}

} // namespace

zinq_status writeExportRuleRecord(RoutingConfig &c, const InstanceConfig &inst,
                                  const std::string &subject, const std::string &from,
                                  ExportRule &rule)
{
    // Without a store this succeeds and does nothing, so the add operation works the same while
    // records are being read back, when nothing may be written.
    if (c.store == nullptr) return ZINQ_OK;
    if (rule.to.empty()) {
        // The rule never reached the store, so there is nothing to delete.
        if (rule.recordId == 0) return ZINQ_OK;
        zinq::MutexLock lock(c.storeLock);
        const zinq_status s = _zinqDr_Delete(c.store, rule.recordId);
        // The id is cleared only once the record is gone. After a failed delete the rule still
        // knows its record, and a later write goes to the same one.
        if (s == ZINQ_OK) rule.recordId = 0;
        return s;
    }
    std::vector<zinq_u8> bytes;
    // The image is built before the store lock is taken, so the lock covers just the store call.
    if (zinq_status s = ruleRecordBytes(inst, subject, from, rule, &bytes); s != ZINQ_OK) return s;
    zinq::MutexLock lock(c.storeLock);
    if (rule.recordId != 0)
        return _zinqDr_Update(c.store, rule.recordId, bytes.data(),
                              static_cast<zinq_u32>(bytes.size()));
    zinq_u64 id = 0;
    const zinq_status s = _zinqDr_Append(c.store, &id, bytes.data(),
                                         static_cast<zinq_u32>(bytes.size()), kExportRuleRecord);
    // After a failed append the id stays 0, so the next write appends again instead of updating a
    // record that does not exist.
    if (s == ZINQ_OK) rule.recordId = id;
    return s;
}

zinq_status addOneBorderExportSubject(RoutingConfig &c, InstanceConfig &inst, ExportRules &rules,
                                      const char *from, const char *to, const char *subject,
                                      bool localOnly, zinq_u64 recordId, char *err,
                                      size_t errSize)
{
    // The replay may name interfaces that come later, or never: the rule waits for them.
    if (c.store != nullptr)
        for (const char *name : {from, to})
            if (!isInterface(inst, name)) {
                configError(c, err, errSize, inst.name,
                            formatText("Attempting to configure policy for unknown interface '%s'.",
                                   name != nullptr ? name : ""));
                return ZINQ_INVALID_ARG;
            }
    // The check above runs only with an open store, so null names have to be caught here for the
    // replay.
    if (from == nullptr || to == nullptr) return ZINQ_INVALID_ARG;
    std::string pattern;
    if (!parseSubject(subject, &pattern)) return ZINQ_INVALID_SUBJECT;
    // A rule made just now has no destination, so the duplicate return below can only happen for
    // an older rule and never leaves an empty one in the table.
    ExportRule &rule = rules.findOrMake(from, pattern, recordId);
    if (!rules.addDestination(rule, to, localOnly)) return ZINQ_ALREADY_EXISTS;
    // Logged before the write, so a refused write leaves this line and then the failure line in
    // the log.
    logConfig(c, inst.name,
              formatText("Allow forwarding of data on subject '%s' from '%s' to '%s'%s.",
                     pattern.c_str(), from, to,
                     localOnly ? ", if it has not crossed a border yet" : ""));
    if (zinq_status s = writeExportRuleRecord(c, inst, pattern, from, rule); s != ZINQ_OK) {
        // What the store refused does not run either: the next start would not have it.
        bool wasLocalOnly = false;
        // The new destination is the last one, so taking it out moves no other. dropIfEmpty then
        // frees the rule if this call made it; `rule` must not be used after that.
        rules.removeDestination(rule, to, &wasLocalOnly);
        rules.dropIfEmpty(from, pattern);
        configError(c, err, errSize, inst.name,
                    formatText("Failure adding allowed subject '%s': %s", pattern.c_str(),
                           zinqStatus_GetText(s)));
        return s;
    }
    rulesChanged(c, 4);
    return ZINQ_OK;
}

zinq_status removeOneBorderExportSubject(RoutingConfig &c, InstanceConfig &inst,
                                         ExportRules &rules, const char *from, const char *to,
                                         const char *subject, char *err, size_t errSize)
{
    std::string pattern;
    if (!parseSubject(subject, &pattern)) return ZINQ_INVALID_SUBJECT;
    // Null names count as not found here, while addOneBorderExportSubject refuses them as
    // ZINQ_INVALID_ARG.
    if (from == nullptr || to == nullptr) return ZINQ_NOT_FOUND;
    ExportRule *rule = rules.find(from, pattern);
    if (rule == nullptr || rule->indexOf(to) < 0) return ZINQ_NOT_FOUND;
    // The whole rule is copied because removal changes the order: {A, B, C} without A is {C, B},
    // and adding A again would give {C, B, A}. The copy also keeps the marks and the record id.
    const ExportRule before = *rule;
    bool wasLocalOnly = false;
    rules.removeDestination(*rule, to, &wasLocalOnly);
    logConfig(c, inst.name,
              formatText("No longer allow forwarding of data on subject '%s' from '%s' to '%s'.",
                     pattern.c_str(), from, to));
    if (zinq_status s = writeExportRuleRecord(c, inst, pattern, from, *rule); s != ZINQ_OK) {
        // Back as the store still has it, in its place.
        *rule = before;
        configError(c, err, errSize, inst.name,
                    formatText("Failure removing allowed subject '%s': %s", pattern.c_str(),
                           zinqStatus_GetText(s)));
        return s;
    }
    // Only now, as the write above needs the rule's record id to delete the record along with its
    // last destination.
    rules.dropIfEmpty(from, pattern);
    rulesChanged(c, 5);
    return ZINQ_OK;
}

zinq_status removeBorderExport(RoutingConfig &c, InstanceConfig &inst, ExportRules &rules,
                               const std::string &name)
{
    // The other interface of each rule that names `name`, with the rule's subject; collected
    // first, as the removals change the table.
    std::vector<std::pair<std::string, std::string>> pairs;
    rules.forEachRule([&](const std::string &from, const ExportRule &rule) {
        // A rule from `name` gives one pair for each destination; another interface's rule gives a
        // pair only where `name` is among its destinations. The pair does not keep which way the
        // rule went.
        for (const std::string &to : rule.to)
            if (from == name)
                pairs.emplace_back(to, rule.subject);
            else if (to == name)
                pairs.emplace_back(from, rule.subject);
    });
    // Going backwards takes a rule's destinations from the end, so no other has to move into a
    // gap. A rule from `name` to A, B and C has its record rewritten twice and then deleted.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        const char *other = it->first.c_str();
        const char *subject = it->second.c_str();
        // Both directions are tried for each pair, as its direction is not known, and the one
        // without a rule answers ZINQ_NOT_FOUND. If rules exist both ways the pair was collected
        // twice, and the second round finds nothing.
        zinq_status s = removeOneBorderExportSubject(c, inst, rules, name.c_str(), other, subject,
                                                     nullptr, 0);
        // A store failure ends the work here; the removals already made stay made.
        if (s != ZINQ_OK && s != ZINQ_NOT_FOUND) return s;
        s = removeOneBorderExportSubject(c, inst, rules, other, name.c_str(), subject, nullptr, 0);
        if (s != ZINQ_OK && s != ZINQ_NOT_FOUND) return s;
    }
    return ZINQ_OK;
}

zinq_status addBorderInboxExports(RoutingConfig &c, InstanceConfig &inst, ExportRules &rules,
                                  const std::string &name, char *err, size_t errSize)
{
    std::vector<std::string> others;
    // The interface itself is left out, as are neighbors marked `seekAny` and local networks whose
    // name starts with "br:".
    for (const NeighborConfig &n : inst.neighbors)
        if (!n.seekAny && n.name != name) others.push_back(n.name);
    for (const LocalConfig &l : inst.locals)
        if (l.name.rfind("br:", 0) != 0 && l.name != name) others.push_back(l.name);
    constexpr char kInboxes[] = "_INBOX.>";
    for (const std::string &other : others) {
        // With others A and B the adds are name to A, A to name, name to B, B to name. The rule
        // from `name` is one record, appended for A and updated for B. The id 0 lets the store
        // give a new rule its own.
        zinq_status s = addOneBorderExportSubject(c, inst, rules, name.c_str(), other.c_str(),
                                                  kInboxes, false, 0, err, errSize);
        if (s == ZINQ_OK || s == ZINQ_ALREADY_EXISTS)
            s = addOneBorderExportSubject(c, inst, rules, other.c_str(), name.c_str(), kInboxes,
                                          false, 0, err, errSize);
        // The first real failure stops the loop, and the exports made before it stay.
        if (s != ZINQ_OK && s != ZINQ_ALREADY_EXISTS) return s;
    }
    return ZINQ_OK;
}

zinq_status replayExportRuleRecord(RoutingConfig &c, zinq_u64 id, zinqMsg record)
{
    const char *inst = nullptr, *subject = nullptr, *from = nullptr;
    zinqMsgField f{};
    const std::pair<const char *, const char **> required[] = {
        {"inst", &inst}, {"esubj", &subject}, {"nnam", &from}};
    // The three strings are read in place and not copied, so `record` must stay alive until the
    // adds below are done. A field of the wrong type counts as missing.
    for (auto [name, value] : required) {
        if (zinqMsg_GetFieldEx(record, name, &f, 0) != ZINQ_OK || f.type != ZINQMSG_STRING ||
            f.data.str == nullptr)
            return ZINQ_NOT_FOUND;
        *value = f.data.str;
    }
    if (!isConfigName(from)) return ZINQ_INVALID_ARG;
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(record, &count);
    for (zinq_u32 i = 0; i < count; ++i) {
        if (zinqMsg_GetFieldByIndex(record, &f, i) != ZINQ_OK) return ZINQ_CORRUPT_MSG;
        // Steps over the named header fields read above, and over unnamed ones that are not
        // messages.
        if ((f.name != nullptr && f.name[0] != '\0') || f.type != ZINQMSG_MSG) continue;
        // A destination: its name unnamed, as a string, and a local-only mark maybe.
        zinqMsgField to{};
        if (f.data.msg == nullptr || zinqMsg_GetFieldEx(f.data.msg, nullptr, &to, 0) != ZINQ_OK ||
            to.type != ZINQMSG_STRING || !isConfigName(to.data.str))
            return ZINQ_CORRUPT_MSG;
        zinq_u32 localOnly = 0;
        // The writer leaves "locl" out for an ordinary destination, so a failed read means 0.
        if (zinqMsg_GetU32Ex(f.data.msg, "locl", &localOnly, 0) != ZINQ_OK) localOnly = 0;
        // The record's id goes along with each destination, so that the rule is tied to the record
        // it came from.
        const zinq_status s = addOrRemoveBorderExportSubject(
            c, inst, from, to.data.str, subject, ZINQ_TRUE, localOnly != 0 ? ZINQ_TRUE : ZINQ_FALSE,
            id, nullptr, 0);
        // Nothing takes back the destinations of this record that were added before the failure.
        if (s != ZINQ_OK) return s;
    }
    return ZINQ_OK;
}

} // namespace qzrd::border
