// XML utilities of the administration pages (see xml.h).
#include "httpserver/xml.h"

#include <libxml/parser.h>
#include <libxml/valid.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlmemory.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libqz/base/log.h"

namespace {

// Turns XML into display text and back, and parses posted XML into a checked libxml2 tree. Format
// puts a backslash where unescaped text could be misread, and Convert turns those backslashes into
// character references or plain bytes, so the two must change together. XmlParse drives the posted
// path: Parse converts the text, feeds the parser in chunks and refuses entities and deep nesting;
// the tree is then validated and its nodes go to the callback. The formatters collect output in
// CharBuffer, whose failure flag they test once at the end.
constexpr int kChunk = 1024;

// The formatters' growable byte buffer: starts at 1024 bytes, grows by 1024.
struct CharBuffer {
    // Owned by the buffer until take() hands it over. There is no terminator before that, so the
    // bytes are valid only up to count.
    char *bytes = nullptr;
    zinq_u32 count = 0;
    zinq_u32 capacity = 0;
    // Stays set once an allocation fails: later pushes do nothing, so callers need no check after
    // each one.
    bool failed = false;

    ~CharBuffer() { free(bytes); }
    void push(char c)
    {
        if (failed) return;
        // Also true for the very first byte, when both are 0 and realloc of a null pointer
        // allocates. Byte 1025 grows the block to 2048.
        if (count == capacity) {
            char *grown = static_cast<char *>(realloc(bytes, capacity + 1024));
            // realloc leaves the old block alive when it fails, so bytes keeps pointing at it for
            // the destructor to free.
            if (grown == nullptr) {
                failed = true;
                return;
            }
            bytes = grown;
            capacity += 1024;
        }
        bytes[count++] = c;
    }
    void push(const char *s)
    {
        while (*s != '\0') push(*s++);
    }
    // The text with its terminator, handed over to the caller (free).
    char *take()
    {
        // The terminator may itself need a new block, which is why failed is tested after this
        // push.
        push('\0');
        if (failed) return nullptr;
        char *out = bytes;
        // Without this the destructor would free the string being returned.
        bytes = nullptr;
        return out;
    }
};

void setError(char *error, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
void setError(char *error, size_t size, const char *format, ...)
{
    if (error == nullptr || size == 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(error, size, format, args);
    va_end(args);
}

// Failures of the parse are written to the caller and logged.
void fail(char *error, size_t size, const char *text)
{
    setError(error, size, "%s", text);
    _zinq_derror("%s", text);
}

// No document, DTD or entity is ever read from a file or the network.
xmlParserInputPtr refuseExternal(const char *, const char *, xmlParserCtxtPtr)
{
    return nullptr;
}

// The loader is a process-wide libxml2 setting, so it applies to other libxml2 users in the
// process too. It has to be in place before the first parser context is created.
void installRefusingLoader()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlSetExternalEntityLoader(refuseExternal); });
}

// libxml2's own error reports go nowhere: the callers write their own messages.
void quietError(void *, xmlErrorPtr) {}

struct ValidityArea {
    char text[kZinqXmlValidityArea];
};

// Each report overwrites the one before, so the last one is what the caller sees. Trailing line
// breaks are cut so that the text fits into a one-line message.
void validityError(void *context, const char *format, ...)
{
    auto *area = static_cast<ValidityArea *>(context);
    va_list args;
    va_start(args, format);
    vsnprintf(area->text, sizeof area->text, format, args);
    va_end(args);
    size_t n = strlen(area->text);
    while (n > 0 && area->text[n - 1] == '\n') area->text[--n] = '\0';
}

// The root is level 1. Any child node counts as a level, so text inside an element at level 32 is
// at 33 and is refused. A null root gives false.
bool tooDeep(xmlNodePtr root)
{
    // Iterative walk: depth of the deepest element.
    int depth = 1;
    xmlNodePtr node = root;
    while (node != nullptr) {
        if (depth > kZinqXmlMaxDepth) return true;
        if (node->children != nullptr && node->type == XML_ELEMENT_NODE) {
            node = node->children;
            ++depth;
            continue;
        }
        while (node != nullptr && node->next == nullptr) {
            node = node->parent;
            --depth;
            // Climbing back to the root ends the walk. The depth test covers a root without
            // children or siblings, whose parent is the document node.
            if (node == root || depth <= 0) return false;
        }
        // A childless root can have a sibling, such as a comment after it, which must not be
        // walked.
        if (node == nullptr || node == root) return false;
        node = node->next;
    }
    return false;
}

bool declaresEntities(xmlDocPtr doc)
{
    xmlDtdPtr dtd = doc->intSubset;
    return dtd != nullptr && (dtd->entities != nullptr || dtd->pentities != nullptr);
}

} // namespace

extern "C" zinq_bool is_whitespace(char c) noexcept
{
    // 9 to 12 are tab, line feed, vertical tab and form feed. Carriage return (13) is not
    // included, so eatSpace stops at it.
    return (c == ' ' || (c >= 9 && c <= 12)) ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" const char *eatSpace(const char *text) noexcept
{
    if (text == nullptr) return nullptr;
    while (*text != '\0' && is_whitespace(*text)) ++text;
    return text;
}

// Expects the text just after the ampersand, and matches a prefix: "apos;x" is accepted too.
extern "C" zinq_bool is_xml_apos_ref(const char *text) noexcept
{
    return (text != nullptr && strncmp(text, "apos;", 5) == 0) ? ZINQ_TRUE : ZINQ_FALSE;
}

// Copies the text into a buffer, breaking the line after each tag's '>' and indenting by two
// spaces per open element. In <a><b>x</b></a>, <b> is indented by 2, x by 4, </b> by 2 and </a> by
// 0.
extern "C" zinq_status _zinqXML_Format(char **text, int *length) noexcept
{
    if (text == nullptr || *text == nullptr) return ZINQ_INVALID_ARG;
    const char *p = *text;
    CharBuffer out;
    int level = 0;
    // Start tags whose '>' has not been reached yet; they are added to level there, so that "/>"
    // can still cancel them.
    int count = 0;
    bool inValue = false;
    while (*p != '\0') {
        char c = *p;
        // Handled before the quote test, so an unescaped &quot; does not switch inValue, and an
        // unescaped &gt; causes no line break.
        if (c == '&') {
            static const struct {
                const char *ref;
                const char *text;
            } refs[] = {{"&gt;", ">"}, {"&lt;", "<"}, {"&quot;", "\\\""}, {"&amp;", "&"},
                        {"&apos;", "'"}};
            bool known = false;
            for (const auto &r : refs) {
                size_t n = strlen(r.ref);
                if (strncmp(p, r.ref, n) == 0) {
                    // An ampersand before '#' in a value would read back as a character
                    // reference: it is shown escaped.
                    if (inValue && r.text[0] == '&' && p[n] == '#') out.push('\\');
                    // In a value, &amp;#65; is shown as \&#65; and Convert makes it &#38;#65;,
                    // which the parser reads as the text &#65; and not as the letter A.
                    out.push(r.text);
                    p += n;
                    known = true;
                    break;
                }
            }
            if (!known) ++p; // the rest of the reference is copied as text
            continue;
        }
        if (c == '"') inValue = !inValue;
        if (inValue && c == '\\') {
            // A backslash of a value is doubled so that the converter gives it back as one.
            out.push("\\\\");
            ++p;
            continue;
        }
        if (!inValue) {
            if (c == '<' && (isalpha(static_cast<unsigned char>(p[1])) || p[1] == '_' || p[1] == ':')) {
                ++count;
            } else if ((c == '<' && p[1] == '/') || (c == '/' && p[1] == '>')) {
                // For "/>" the tag is still pending and only count drops; for "</" its start tag
                // is already in level.
                if (count > 0) {
                    --count;
                } else if (level > 0) {
                    --level;
                }
            } else if (c == '>') {
                out.push('>');
                ++p;
                if (*p == '\n') ++p; // the dump's own line break gives way to ours
                out.push('\n');
                // A closing tag that comes next lines up with its start tag, one step further left
                // than the content.
                int indent = level + count;
                if (p[0] == '<' && p[1] == '/') --indent;
                for (int i = 0; i < indent; ++i) out.push("  ");
                level += count;
                count = 0;
                continue;
            }
        }
        out.push(c);
        ++p;
    }
    // Drop a trailing line of blanks.
    while (out.count > 0 && (out.bytes[out.count - 1] == ' ')) --out.count;
    if (out.failed) return ZINQ_NO_MEMORY;
    // The block belongs to libxml2's allocator, so the result is copied into it and not swapped
    // for the buffer's malloc block. On failure *text still points to the intact old block.
    auto *replaced = static_cast<char *>(xmlRealloc(*text, out.count + 1));
    if (replaced == nullptr) {
        if (length != nullptr) *length = -1;
        return ZINQ_NO_MEMORY;
    }
    // With no output bytes is null, which memcpy must not be given even for a length of 0.
    if (out.count > 0) memcpy(replaced, out.bytes, out.count);
    replaced[out.count] = '\0';
    *text = replaced;
    if (length != nullptr) *length = static_cast<int>(out.count + 1);
    return ZINQ_OK;
}

// Outside quotes bytes pass unchanged. Inside them, "x\"y<z" becomes "x&#34;y&#60;z", so neither
// the inner quote nor the '<' can end the value or break the markup.
extern "C" zinq_status _zinqXML_Convert(const char *text, size_t length, char **out) noexcept
{
    if (text == nullptr || out == nullptr) return ZINQ_INVALID_ARG;
    CharBuffer buf;
    bool inValue = false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (!inValue) {
            if (c == '"') inValue = true;
            buf.push(c);
            continue;
        }
        if (c == '"') {
            inValue = false;
            buf.push(c);
        } else if (c == '<') {
            buf.push("&#60;");
        } else if (c == '&' && (i + 1 >= length || text[i + 1] != '#')) {
            // An ampersand before '#' is left alone, so character references typed into a value
            // still work.
            buf.push("&#38;");
        } else if (c == '\\') {
            // A backslash as the last byte has nothing to escape. The buffer's destructor frees
            // the partial output.
            if (i + 1 >= length) return ZINQ_INVALID_ARG;
            char next = text[++i];
            // The escaped byte is taken as text, whatever it is.
            if (next == '"') {
                buf.push("&#34;");
            } else if (next == '<') {
                buf.push("&#60;");
            } else if (next == '&') {
                buf.push("&#38;");
            } else {
                buf.push(next);
            }
        } else {
            buf.push(c);
        }
    }
    char *result = buf.take();
    if (result == nullptr) return ZINQ_NO_MEMORY;
    *out = result;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqXML_ToHtml(const char *text, size_t length, char **out) noexcept
{
    if (text == nullptr || out == nullptr) return ZINQ_INVALID_ARG;
    CharBuffer buf;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '<') {
            buf.push("&lt;");
        } else if (text[i] == '>') {
            buf.push("&gt;<br>");
        } else {
            buf.push(text[i]);
        }
    }
    char *result = buf.take();
    if (result == nullptr) return ZINQ_NO_MEMORY;
    *out = result;
    return ZINQ_OK;
}

// On success the caller owns the tree and frees it with xmlFreeDoc; each failure path frees what
// was built so far.
extern "C" xmlDocPtr _zinqXML_Parse(const char *text, size_t length, char *error,
                                    size_t size) noexcept
{
    installRefusingLoader();
    if (text == nullptr) {
        fail(error, size, "failure decoding XML content: Invalid argument.");
        return nullptr;
    }
    // The limit applies to the text as received; conversion can make it up to five times longer.
    if (length > kZinqXmlMaxDocument) {
        fail(error, size, "XML document too large.");
        return nullptr;
    }
    char *converted = nullptr;
    zinq_status status = _zinqXML_Convert(text, length, &converted);
    if (status != ZINQ_OK) {
        char message[128];
        snprintf(message, sizeof message, "failure decoding XML content: %s.",
                 status == ZINQ_NO_MEMORY ? "Out of memory" : "Invalid argument");
        fail(error, size, message);
        return nullptr;
    }
    size_t total = strlen(converted);
    int first = static_cast<int>(total < size_t(kChunk) ? total : size_t(kChunk));
    // The first bytes let libxml2 detect the encoding and stay queued for parsing, so the loop
    // below starts after them. With 2500 bytes the pieces are 1024, 1024 and 452.
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(nullptr, nullptr, converted, first, nullptr);
    if (ctxt == nullptr) {
        free(converted);
        fail(error, size, "failure creating XML parser context.");
        return nullptr;
    }
    // No network, no DTD loading, no entity substitution; errors are ours to report.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ctxt->sax->serror = quietError;
    bool ok = true;
    for (size_t at = size_t(first); at < total; at += kChunk) {
        int n = static_cast<int>(total - at < size_t(kChunk) ? total - at : size_t(kChunk));
        if (xmlParseChunk(ctxt, converted + at, n, 0) != 0) {
            ok = false;
            break;
        }
    }
    // The closing call makes the parser report a document that stops short, such as one with an
    // unclosed element.
    if (ok && xmlParseChunk(ctxt, nullptr, 0, 1) != 0) ok = false;
    ok = ok && ctxt->wellFormed;
    // xmlFreeParserCtxt does not free the tree, so it is taken out here and must be freed
    // separately, also when the parse failed.
    xmlDocPtr doc = ctxt->myDoc;
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
    free(converted);
    if (!ok || doc == nullptr) {
        if (doc != nullptr) xmlFreeDoc(doc);
        fail(error, size, "XML document parse failed.");
        return nullptr;
    }
    // Only the internal subset is looked at. A DOCTYPE without entity declarations passes.
    if (declaresEntities(doc)) {
        xmlFreeDoc(doc);
        fail(error, size, "XML document declares entities, which are not accepted.");
        return nullptr;
    }
    if (tooDeep(xmlDocGetRootElement(doc))) {
        xmlFreeDoc(doc);
        fail(error, size, "XML document nested too deeply.");
        return nullptr;
    }
    return doc;
}

extern "C" zinq_status _zinqHttp_XmlParse(const char *text, size_t length,
                                          zinqXmlConfigCallback callback, char *error,
                                          size_t size) noexcept
{
    if (error != nullptr && size > 0) error[0] = '\0';
    xmlDocPtr doc = _zinqXML_Parse(text, length, error, size);
    // Any parse failure ends up as this status, running out of memory included; the message in
    // error tells them apart.
    if (doc == nullptr) return ZINQ_INVALID_ARG;

    xmlParserInputBufferPtr input =
        xmlParserInputBufferCreateMem(qz_dtd, static_cast<int>(strlen(qz_dtd)), XML_CHAR_ENCODING_NONE);
    xmlDtdPtr dtd = input == nullptr ? nullptr : xmlIOParseDTD(nullptr, input, XML_CHAR_ENCODING_NONE);
    // xmlIOParseDTD frees the input buffer on every path.
    if (dtd == nullptr) {
        xmlFreeDoc(doc);
        setError(error, size, "Could not parse DTD file");
        return ZINQ_INVALID_ARG;
    }
    // Zeroed so that an empty text means no report arrived, which selects the general message
    // below.
    auto *area = static_cast<ValidityArea *>(calloc(1, sizeof(ValidityArea)));
    xmlValidCtxtPtr valid = xmlNewValidCtxt();
    if (area == nullptr || valid == nullptr) {
        free(area);
        if (valid != nullptr) xmlFreeValidCtxt(valid);
        xmlFreeDtd(dtd);
        xmlFreeDoc(doc);
        setError(error, size, "Out of memory parsing XML configuration.");
        return ZINQ_NO_MEMORY;
    }
    valid->userData = area;
    valid->error = validityError;
    valid->warning = nullptr;
    // Checks against the given grammar and not the document's own DOCTYPE. The handler and its
    // area must be set before this call.
    int isValid = xmlValidateDtd(valid, doc, dtd);
    xmlFreeValidCtxt(valid);
    xmlFreeDtd(dtd);
    if (isValid != 1) {
        setError(error, size, "%s", area->text[0] != '\0' ? area->text : "XML document is not valid.");
        // Freed only now, because the message above is copied out of it.
        free(area);
        xmlFreeDoc(doc);
        return ZINQ_INVALID_ARG;
    }
    free(area);

    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlNodePtr config = nullptr;
    // Only direct children of the root are searched, and the first match is used.
    for (xmlNodePtr n = root == nullptr ? nullptr : root->children; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST "configuration") == 0) {
            config = n;
            break;
        }
    }
    // An empty configuration element is refused like a missing one.
    if (config == nullptr || config->children == nullptr) {
        xmlFreeDoc(doc);
        setError(error, size, "Nothing to configure.");
        return ZINQ_INVALID_ARG;
    }
    zinq_status status = ZINQ_OK;
    for (xmlNodePtr n = config->children; n != nullptr; n = n->next) {
        // The tree is freed after the loop, so a callback must not keep doc or n. Nodes handled
        // before a failure are not undone here.
        status = callback(doc, n, error, size);
        if (status != ZINQ_OK) break;
    }
    // Replaces any message the callback left; for other failures the callback's own text stands.
    if (status == ZINQ_NO_MEMORY) setError(error, size, "Out of memory parsing XML configuration.");
    xmlFreeDoc(doc);
    return status;
}
