// A relay agent double for the tests of certified transports created with a relay agent: a
// plain client of the core library (no certified library) that does what a certified
// transport relies on of its agent, and nothing more:
//   - it announces its name on "_QZCM.ACTIVE.<name>" with its control inbox as reply subject
//     and answers an ANR on "_QZCM.SEARCH.<name>" with an ANN sent to the searcher;
//   - it keeps every certified message that arrives for a transport it serves and confirms it
//     like a certified listener: ACK, or NAK once and ACK the resend ("ask again"), or nothing
//     ("withhold"); "silent" also leaves searches unanswered;
//   - it forwards certified data to a transport's control inbox with "cmssub", answering that
//     transport's registration for the publisher it forwards for (RAC), and reliable data
//     without "cmtyp";
//   - it announces for a served transport with "ranam".
// Every message that reaches it is recorded. Its queue runs on a dispatcher thread of its own;
// the records are read under a lock, and tests wait for them with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libqz/msg/envelope.h"
#include "libqz/subject/subject.h"
#include "support/subscribed.h"
#include "zinq/zinq.h"

namespace zinqtest {

// One message as the double received it.
struct RelayHeard {
    std::string on;      // the send subject it came on (the double's inbox, or a broadcast)
    std::string reply;   // its reply subject
    std::string code;    // "cmtyp" of the data view (CON, DCN, STT, LSN, CLS, DAP, ANN, ACK...)
    bool certified = false; // the envelope says "DAT": a certified message to confirm
    std::string sender;  // "cmnam" (envelope of certified data, else data)
    std::string subject; // "cmssub" of the envelope (certified data), else data "cmsub"
    std::string about;   // data "cmsub" (what a message to the agent is about: LSN, CLS)
    zinq_u64 seql = 0;   // envelope "seql" of certified data, else data "seql"
    std::string cmret;   // envelope "cmret" of certified data
    std::vector<std::string> cmlst;   // envelope "cmlst", in order
    std::vector<std::string> cmlsub;  // data "cmlsub" subjects (STT)
    std::vector<std::string> unack;   // DAP: per "unack" submessage "<cmsub>:<cmlst>,<cmlst>"
    std::map<std::string, zinq_u32> u32; // data U32 fields ("resum", "cmro", "crt", "inc"...)
    std::map<std::string, zinq_u64> u64; // data U64 fields ("regid"...)
    std::map<std::string, std::string> strings; // data string fields ("cmdes"...)
};

class RelayDouble {
public:
    enum class Mode { Confirm, AskAgain, Withhold, Silent };

    // On the daemon's default service unless `service` is given.
    RelayDouble(const std::string &daemon, const std::string &name, const char *service = nullptr)
        : name_(name)
    {
        ok_ = zinqTransport_Create(&transport_, service, nullptr, daemon.c_str()) == ZINQ_OK &&
              zinqQueue_Create(&queue_) == ZINQ_OK;
        char inbox[256];
        ok_ = ok_ && zinqTransport_CreateInbox(transport_, inbox, sizeof inbox) == ZINQ_OK;
        if (ok_) inbox_ = inbox;
        const std::string search = "_QZCM.SEARCH." + name_;
        ok_ = ok_ &&
              zinqEvent_CreateListener(&inboxId_, queue_, onInbox, transport_, inbox, this) ==
                  ZINQ_OK &&
              zinqEvent_CreateListener(&searchId_, queue_, onSearch, transport_, search.c_str(),
                                       this) == ZINQ_OK;
        // What is sent to it from now on reaches it.
        zinqQueue sync = 0;
        ok_ = ok_ && zinqQueue_Create(&sync) == ZINQ_OK && waitUntilSubscribed(transport_, sync);
        if (sync != 0) zinqQueue_DestroyEx(sync, nullptr, nullptr);
        ok_ = ok_ && zinqDispatcher_CreateEx(&dispatcher_, queue_, -1) == ZINQ_OK;
    }
    ~RelayDouble()
    {
        if (dispatcher_ != 0) zinqDispatcher_Destroy(dispatcher_);
        if (transport_ != 0) zinqTransport_Destroy(transport_);
        if (queue_ != 0) zinqQueue_DestroyEx(queue_, nullptr, nullptr);
    }
    RelayDouble(const RelayDouble &) = delete;
    RelayDouble &operator=(const RelayDouble &) = delete;

    bool ok() const { return ok_; }
    zinqTransport transport() const { return transport_; }
    const std::string &inbox() const { return inbox_; }
    const std::string &name() const { return name_; }
    // How it answers from now on; with a subject, only certified data of that subject.
    void setMode(Mode mode, const std::string &subject = "")
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (subject.empty())
            mode_ = mode;
        else
            subjectModes_[subject] = mode;
    }

    // A control message about `subject` in the name of `name` to `to` (a transport's control
    // inbox), with the double's inbox as reply subject; `more` adds fields.
    void sendControl(const std::string &to, const char *code, const std::string &subject,
                     const std::string &name, const std::function<void(zinqMsg)> &more = {})
    {
        control(to, code, subject, name, more);
    }

    // Its announcement on "_QZCM.ACTIVE.<name>" (broadcast) or sent to `inbox` (direct).
    bool announce(const std::string &inbox = "")
    {
        return sendAnnounce(inbox.empty() ? "_QZCM.ACTIVE." + name_ : inbox, name_, "", 1, 1);
    }
    // An announcement for a served transport: its name, creation and incarnation with "ranam".
    bool announceFor(const std::string &served, zinq_u32 creation, zinq_u32 incarnation)
    {
        return sendAnnounce("_QZCM.ACTIVE." + served, served, name_, creation, incarnation);
    }
    bool goodbye()
    {
        zinqMsg msg = nullptr;
        zinqMsg_Create(&msg);
        const std::string subject = "_QZCM.NOT_ACTIVE." + name_;
        bool sent = zinqMsg_SetSendSubject(msg, subject.c_str()) == ZINQ_OK &&
                    zinqTransport_Send(transport_, msg) == ZINQ_OK;
        zinqMsg_Destroy(msg);
        return sent;
    }

    // Certified data of `publisher` on `subject` with number `seql`, forwarded to a transport's
    // control inbox with "cmssub"; the double stands for the publisher (its "cmret").
    bool forwardCertified(const std::string &to, const std::string &publisher,
                          const std::string &subject, zinq_u64 seql, const std::string &value)
    {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            publishers_[subject] = publisher;
        }
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        if (_zinqSubject_InitFromString(wire, sizeof wire, subject.c_str()) < 0) return false;
        return sendWithEnvelope(to, value, [&](zinqMsg msg) {
            return zinqMsg_AddStringEx(msg, "cmtyp", "DAT", 0) == ZINQ_OK &&
                   zinqMsg_AddStringEx(msg, "cmnam", publisher.c_str(), 0) == ZINQ_OK &&
                   zinqMsg_AddU64Ex(msg, "seql", seql, 0) == ZINQ_OK &&
                   zinqMsg_AddStringAsSubjectEx(msg, "cmret", inbox_.c_str(), 0) == ZINQ_OK &&
                   zinqMsg_AddSubjectEx(msg, "cmssub", wire, 0) == ZINQ_OK &&
                   zinqMsg_AddSubjectEx(msg, "cmsub", wire, 0) == ZINQ_OK &&
                   zinqMsg_AddU32Ex(msg, "cmttl", 0, 0) == ZINQ_OK &&
                   zinqMsg_AddU32Ex(msg, "crt", kCreation, 0) == ZINQ_OK;
        });
    }
    // A message without certification forwarded to a control inbox: "cmssub" (the subject it
    // was published on, `published`) and, when given, "cmsub" in the envelope; no "cmtyp".
    bool forwardReliable(const std::string &to, const std::string &published,
                         const std::string &cmsub, const std::string &value)
    {
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1], cmsubWire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        if (_zinqSubject_InitFromString(wire, sizeof wire, published.c_str()) < 0 ||
            (!cmsub.empty() &&
             _zinqSubject_InitFromString(cmsubWire, sizeof cmsubWire, cmsub.c_str()) < 0))
            return false;
        return sendWithEnvelope(to, value, [&](zinqMsg msg) {
            return zinqMsg_AddSubjectEx(msg, "cmssub", wire, 0) == ZINQ_OK &&
                   (cmsub.empty() || zinqMsg_AddSubjectEx(msg, "cmsub", cmsubWire, 0) == ZINQ_OK);
        });
    }

    // Everything heard so far, and waiting for what a test needs (false after `seconds`).
    std::vector<RelayHeard> heard() const
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return heard_;
    }
    std::vector<RelayHeard> heard(const std::string &code) const
    {
        std::vector<RelayHeard> found;
        for (auto &h : heard())
            if (h.code == code) found.push_back(h);
        return found;
    }
    bool waitFor(const std::function<bool(const std::vector<RelayHeard> &)> &done,
                 double seconds = 20)
    {
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return done(heard_); });
    }
    // Waits until `count` messages of the code have arrived; the last of them.
    bool waitForCode(const std::string &code, size_t count = 1, double seconds = 20)
    {
        return waitFor([&](const std::vector<RelayHeard> &all) {
            size_t n = 0;
            for (auto &h : all) n += h.code == code ? 1 : 0;
            return n >= count;
        }, seconds);
    }

    // The creation the double announces for itself and for the publishers it stands for.
    static constexpr zinq_u32 kCreation = 1700000000;

private:
    static std::string subjectText(const zinq_u8 *wire)
    {
        char text[256] = "";
        if (wire != nullptr) _zinqSubject_ToString(text, sizeof text, wire);
        return text;
    }
    static std::string readSubject(zinqMsg msg, const char *name)
    {
        const zinq_u8 *wire = nullptr;
        if (zinqMsg_GetSubjectEx(msg, name, &wire, 0) == ZINQ_OK) return subjectText(wire);
        const char *text = nullptr;
        if (zinqMsg_GetStringEx(msg, name, &text, 0) == ZINQ_OK && text != nullptr) return text;
        return "";
    }
    static zinq_u64 readSeqno(zinqMsg msg, const char *name)
    {
        zinq_u64 v = 0;
        zinq_u32 w = 0;
        if (zinqMsg_GetU64Ex(msg, name, &v, 0) == ZINQ_OK) return v;
        if (zinqMsg_GetU32Ex(msg, name, &w, 0) == ZINQ_OK) return w;
        return 0;
    }

    static RelayHeard read(zinqMsg msg)
    {
        RelayHeard h;
        const char *text = nullptr;
        if (zinqMsg_GetSendSubject(msg, &text) == ZINQ_OK && text != nullptr) h.on = text;
        if (zinqMsg_GetReplySubject(msg, &text) == ZINQ_OK && text != nullptr) h.reply = text;
        if (zinqMsg_GetStringEx(msg, "cmtyp", &text, 0) == ZINQ_OK) h.code = text;
        if (zinqMsg_GetStringEx(msg, "cmnam", &text, 0) == ZINQ_OK) h.sender = text;
        h.subject = h.about = readSubject(msg, "cmsub");
        h.seql = readSeqno(msg, "seql");
        zinq_u32 count = 0;
        zinqMsg_GetNumFields(msg, &count);
        for (zinq_u32 i = 0; i < count; ++i) {
            zinqMsgField f;
            if (zinqMsg_GetFieldByIndex(msg, &f, i) != ZINQ_OK || f.name == nullptr) continue;
            const std::string name = f.name;
            if (f.type == ZINQMSG_U32) h.u32[name] = f.data.u32;
            if (f.type == ZINQMSG_U64) h.u64[name] = f.data.u64;
            if (f.type == ZINQMSG_STRING) h.strings[name] = f.data.str;
            if (name == "cmlsub" && f.type == ZINQMSG_SUBJECT)
                h.cmlsub.push_back(subjectText(static_cast<const zinq_u8 *>(f.data.buf)));
            if (name == "unack" && f.type == ZINQMSG_MSG) {
                std::string entry = readSubject(f.data.msg, "cmsub") + ":";
                zinq_u32 n = 0;
                zinqMsg_GetNumFields(f.data.msg, &n);
                std::string sep;
                for (zinq_u32 j = 0; j < n; ++j) {
                    zinqMsgField g;
                    if (zinqMsg_GetFieldByIndex(f.data.msg, &g, j) == ZINQ_OK &&
                        g.type == ZINQMSG_STRING && strcmp(g.name, "cmlst") == 0) {
                        entry += sep + g.data.str;
                        sep = ",";
                    }
                }
                h.unack.push_back(entry);
            }
        }
        // Certified messages carry their certified fields in the envelope.
        zinqMsg envelope = nullptr;
        if (zinqMsg_GetEnvelope(msg, &envelope) == ZINQ_OK) {
            const char *code = nullptr;
            if (zinqMsg_GetStringEx(envelope, "cmtyp", &code, 0) == ZINQ_OK &&
                strcmp(code, "DAT") == 0) {
                h.certified = true;
                if (zinqMsg_GetStringEx(envelope, "cmnam", &text, 0) == ZINQ_OK) h.sender = text;
                h.subject = readSubject(envelope, "cmssub");
                h.seql = readSeqno(envelope, "seql");
                h.cmret = readSubject(envelope, "cmret");
                zinqMsg_GetNumFields(envelope, &count);
                for (zinq_u32 i = 0; i < count; ++i) {
                    zinqMsgField f;
                    if (zinqMsg_GetFieldByIndex(envelope, &f, i) == ZINQ_OK &&
                        f.type == ZINQMSG_STRING && strcmp(f.name, "cmlst") == 0)
                        h.cmlst.push_back(f.data.str);
                }
            }
            zinqMsg_Destroy(envelope);
        }
        return h;
    }

    // A message with "x" `value` to `to`, whose envelope `fill` completes (it is in its envelope
    // view then).
    bool sendWithEnvelope(const std::string &to, const std::string &value,
                          const std::function<bool(zinqMsg)> &fill)
    {
        zinqMsg msg = nullptr;
        if (zinqMsg_Create(&msg) != ZINQ_OK) return false;
        bool ok = zinqMsg_AddStringEx(msg, "x", value.c_str(), 0) == ZINQ_OK &&
                  zinqMsg_SetSendSubject(msg, to.c_str()) == ZINQ_OK &&
                  _zinqMsg_ConvertDataToEnvelope(msg) == ZINQ_OK;
        if (ok) {
            ok = fill(msg);
            ok = _zinqMsg_ConvertEnvelopeToData(msg) == ZINQ_OK && ok;
        }
        _zinqMsg_ClearEnvelopeCheck(msg);
        ok = ok && zinqTransport_Send(transport_, msg) == ZINQ_OK;
        zinqMsg_Destroy(msg);
        return ok;
    }

    bool sendAnnounce(const std::string &to, const std::string &name, const std::string &ranam,
                      zinq_u32 creation, zinq_u32 incarnation)
    {
        zinqMsg msg = nullptr;
        if (zinqMsg_Create(&msg) != ZINQ_OK) return false;
        bool ok = zinqMsg_SetSendSubject(msg, to.c_str()) == ZINQ_OK &&
                  zinqMsg_SetReplySubject(msg, inbox_.c_str()) == ZINQ_OK &&
                  zinqMsg_AddStringEx(msg, "cmtyp", "ANN", 0) == ZINQ_OK &&
                  zinqMsg_AddStringEx(msg, "cmnam", name.c_str(), 0) == ZINQ_OK &&
                  zinqMsg_AddU32Ex(msg, "crt", ranam.empty() ? kCreation : creation, 0) ==
                      ZINQ_OK &&
                  zinqMsg_AddU32Ex(msg, "inc", incarnation, 0) == ZINQ_OK &&
                  zinqMsg_AddU32Ex(msg, "cmflg", 0, 0) == ZINQ_OK &&
                  (ranam.empty() || zinqMsg_AddStringEx(msg, "ranam", ranam.c_str(), 0) == ZINQ_OK);
        ok = ok && zinqTransport_Send(transport_, msg) == ZINQ_OK;
        zinqMsg_Destroy(msg);
        return ok;
    }

    // A control message of a listener or a publisher about `subject` to `to`.
    void control(const std::string &to, const char *code, const std::string &subject,
                 const std::string &name, const std::function<void(zinqMsg)> &more)
    {
        zinqMsg msg = nullptr;
        if (zinqMsg_Create(&msg) != ZINQ_OK) return;
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        if (zinqMsg_SetSendSubject(msg, to.c_str()) == ZINQ_OK &&
            zinqMsg_SetReplySubject(msg, inbox_.c_str()) == ZINQ_OK &&
            _zinqSubject_InitFromString(wire, sizeof wire, subject.c_str()) >= 0 &&
            zinqMsg_AddStringEx(msg, "cmtyp", code, 0) == ZINQ_OK &&
            zinqMsg_AddStringEx(msg, "cmnam", name.c_str(), 0) == ZINQ_OK &&
            zinqMsg_AddSubjectEx(msg, "cmsub", wire, 0) == ZINQ_OK) {
            if (more) more(msg);
            zinqTransport_Send(transport_, msg);
        }
        zinqMsg_Destroy(msg);
    }

    // A certified message for a served transport: kept, then confirmed as the mode says.
    void confirm(const RelayHeard &h, Mode mode)
    {
        if (h.cmret.empty() || mode == Mode::Withhold || mode == Mode::Silent) return;
        const std::string key = h.subject + "#" + std::to_string(h.seql);
        if (mode == Mode::AskAgain && askedAgain_.insert({key, true}).second) {
            control(h.cmret, "NAK", h.subject, name_, [&](zinqMsg m) {
                zinqMsg_AddU64Ex(m, "seql", h.seql, 0);
                zinqMsg_AddU64Ex(m, "seqh", h.seql, 0);
            });
            return;
        }
        control(h.cmret, "ACK", h.subject, name_, [&](zinqMsg m) {
            zinqMsg_AddU64Ex(m, "seql", h.seql, 0);
            zinqMsg_AddU32Ex(m, "lcrt", kCreation, 0);
            zinqMsg_AddU32Ex(m, "linc", 1, 0);
        });
    }

    static void onInbox(zinqEvent, zinqMsg msg, void *closure)
    {
        auto *self = static_cast<RelayDouble *>(closure);
        RelayHeard h = read(msg);
        Mode mode;
        std::string publisher;
        {
            std::lock_guard<std::recursive_mutex> lock(self->mutex_);
            mode = self->mode_;
            if (auto m = self->subjectModes_.find(h.subject); m != self->subjectModes_.end())
                mode = m->second;
            auto at = self->publishers_.find(h.subject);
            if (at != self->publishers_.end()) publisher = at->second;
        }
        // Recorded once answered: a test that saw it knows the answer has gone out.
        struct Record {
            RelayDouble *self;
            RelayHeard &h;
            ~Record()
            {
                {
                    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
                    self->heard_.push_back(h);
                }
                self->changed_.notify_all();
            }
        } record{self, h};
        if (h.certified) {
            self->confirm(h, mode);
        } else if (h.code == "RRQ" && !publisher.empty() && mode != Mode::Silent) {
            // The registration of a listener with a publisher the double forwards for.
            // The acceptance echoes the request's number.
            const auto regId = h.u64.find("regid");
            const zinq_u64 id = regId != h.u64.end() ? regId->second : 0;
            self->control(h.reply, "RAC", h.subject, publisher, [id](zinqMsg m) {
                if (id != 0) zinqMsg_AddU64Ex(m, "regid", id, 0);
                zinqMsg_AddU32Ex(m, "seql", 1, 0);
                zinqMsg_AddU32Ex(m, "seqh", 0, 0);
                zinqMsg_AddU32Ex(m, "resum", 0, 0);
                zinqMsg_AddU32Ex(m, "crt", kCreation, 0);
                zinqMsg_AddU32Ex(m, "inc", 1, 0);
            });
        }
    }

    static void onSearch(zinqEvent, zinqMsg msg, void *closure)
    {
        auto *self = static_cast<RelayDouble *>(closure);
        RelayHeard h = read(msg);
        Mode mode;
        {
            std::lock_guard<std::recursive_mutex> lock(self->mutex_);
            mode = self->mode_;
        }
        if (mode != Mode::Silent && !h.reply.empty()) self->announce(h.reply);
        {
            std::lock_guard<std::recursive_mutex> lock(self->mutex_);
            self->heard_.push_back(h);
        }
        self->changed_.notify_all();
    }

    std::string name_, inbox_;
    bool ok_ = false;
    zinqTransport transport_ = 0;
    zinqQueue queue_ = 0;
    zinqEvent inboxId_ = 0, searchId_ = 0;
    zinqDispatcher dispatcher_ = 0;
    // Recursive: a test's condition may read the records again while waiting on them.
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
    // Guarded by mutex_.
    std::vector<RelayHeard> heard_;
    Mode mode_ = Mode::Confirm;
    std::map<std::string, Mode> subjectModes_;
    std::map<std::string, std::string> publishers_; // subject -> publisher forwarded for
    // Dispatcher thread only.
    std::map<std::string, bool> askedAgain_;
};

} // namespace zinqtest
