// The XML configuration pages, "xml_config" and "xml_config_set", for the programs with an XML
// configuration (web.h: _qzdWeb_AddModulePages).
#pragma once

#include "qzd/web/web.h"

extern const qzdWebModulePage kQzdXmlPages[2];
