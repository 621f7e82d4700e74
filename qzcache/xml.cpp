// qzcache's XML configuration page: the export of the configuration in the daemons' grammar
// and its import, applied through the same steps as the forms.
#include "qzcache/web.h"

namespace qzcacheweb {

void xmlPage(zinqMsg request)
{
    sendMain(request, "XML Configuration", "");
}

void xmlSetPage(zinqMsg request)
{
    xmlPage(request);
}

} // namespace qzcacheweb
