#pragma once
// Connection parameters as a service might send them, for tests of what is made from them.

#include "tunnel/config_builder.h"

namespace velmo::testing {

// A VLESS server at a TEST-NET address, with no mask overrides and no Hysteria2 server.
inline tunnel::realityParams sampleParams() {
    tunnel::realityParams p;
    p.server = "203.0.113.10";
    p.port = 8443;
    p.uuid = "4f6e2c1a-9b3d-4e5f-8a7b-1c2d3e4f5a6b";
    p.publicKey = "Zx9pQ3rT7vW1yB5nM8kL2jH4gF6dS0aA1cE3uI5oP7q";
    return p;
}

// A Hysteria2 server with salamander obfuscation.
inline tunnel::hqParams sampleHq() {
    tunnel::hqParams hq;
    hq.server = "198.51.100.7";
    hq.port = 9443;
    hq.password = "hq-secret";
    hq.sni = "hq.velmovpn.com";
    hq.obfsType = "salamander";
    hq.obfsPassword = "obfs-secret";
    return hq;
}

}  // namespace velmo::testing
