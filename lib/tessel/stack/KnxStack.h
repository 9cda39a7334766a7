// The KNX stack on top of an access port: one transport layer that passes frames up and
// down unchanged. Its listeners receive every frame the port routes, on the stack's own
// notification thread.
#pragma once

#include "connector/Connector.h"

namespace tessel::stack {

class KnxTransportLayer {
public:
    connector::PacketPtr up(connector::PacketPtr p) const { return p; }
    connector::PacketPtr down(connector::PacketPtr p) const { return p; }
};

class KnxStack : public connector::Connector {
public:
    KnxStack() { open(); }
    ~KnxStack() override
    {
        close();
        stopNotifications();
    }
    std::string getDescription() const override { return "KnxStack"; }
    void routeRx(connector::PacketPtr packet) override { Connector::routeRx(layer_.up(std::move(packet))); }

private:
    KnxTransportLayer layer_;
};

}  // namespace tessel::stack
