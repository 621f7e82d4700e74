// The XML configuration pages: the document in force in a text area, and the apply form.
#include "qzd/xmlconf/xmlpages.h"

#include <cstring>

#include "qzd/web/internal.h"
#include "qzd/xmlconf/xmlconf.h"

namespace {

using namespace qzdweb;

// Shows the running configuration as text in an editable form and applies what that form posts
// back. Both handlers pass securePage before anything else. A successful import ends in the same
// display path as a plain view, so the user sees the configuration exported anew, not the text
// just posted. An import that changes the administrators resets the login instead.
constexpr const char *kXmlTemplate =
    "<form method=\"post\" action=\"/xml_config_set\">\n"
    "<p><textarea name=\"xml_config\" rows=\"30\" cols=\"110\">$_XML_CONTENT_$</textarea></p>\n"
    "<p><input type=\"submit\" name=\"setconfig\" value=\"Apply\"></p>\n</form>\n";

void showConfiguration(zinqMsg request)
{
    char *text = nullptr;
    int length = 0;
    char error[512] = "";
    zinq_status s = _zinqXML_GetQzrdConfig(&text, &length, error, sizeof error);
    if (s != ZINQ_OK) {
        sendUserError(request, s, error);
        return;
    }
    Html body(kXmlTemplate);
    body.setText("$_XML_CONTENT_$", text != nullptr ? text : "");
    _zinqXML_Free(text);
    sendPage(request, "XML Configuration", body.text());
}

void xmlConfigPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "xml_config")) return;
    showConfiguration(request);
}

void xmlConfigSetPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "xml_config_set")) return;
    const char *posted = postField(request, "xml_config");
    if (!hasPostData(request) || posted == nullptr) {
        sendServerError(request);
        return;
    }
    char error[512] = "";
    zinq_status s = _zinqXML_QzrdConfig(posted, strlen(posted), error, sizeof error);
    // This status reports changed administrators, not a refused document, so it is tested before
    // the general failure branch, which would show it as a user error.
    if (s == ZINQ_USERPASS_MISMATCH) {
        resetLogin();
        sendSecurityInformation(request);
        return;
    }
    if (s != ZINQ_OK) {
        sendUserError(request, s, error);
        return;
    }
    showConfiguration(request);
}

} // namespace

const qzdWebModulePage kQzdXmlPages[2] = {{"xml_config", guardedPage<xmlConfigPage>},
                                          {"xml_config_set", guardedPage<xmlConfigSetPage>}};
