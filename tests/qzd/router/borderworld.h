// Zones and border routers made up for the border routing's unit tests, owned by one world.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qzd/router/border.h"

namespace bordertest {

struct BorderWorld {
    qzrd::BorderRec bd;
    std::vector<std::unique_ptr<qzrd::ZoneRec>> zones;
    std::vector<std::unique_ptr<qzrd::BorderRouterRec>> brs;

    // A zone whose own border router is named `own`.
    qzrd::ZoneRec *zone(const std::string &name, const std::string &own)
    {
        auto z = std::make_unique<qzrd::ZoneRec>();
        z->name = name;
        z->localKey = "l:" + name;
        z->own = br(z.get(), own);
        zones.push_back(std::move(z));
        return zones.back().get();
    }
    qzrd::BorderRouterRec *br(qzrd::ZoneRec *z, const std::string &name)
    {
        auto b = std::make_unique<qzrd::BorderRouterRec>();
        b->zone = z;
        b->name = name;
        brs.push_back(std::move(b));
        return brs.back().get();
    }
};

} // namespace bordertest
