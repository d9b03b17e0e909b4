// How long one engine configuration build takes for the largest document: every built-in mask
// in the urltest group, the Hysteria2 server, the ad blocker and the default domain groups.

#include <benchmark/benchmark.h>

#include "tunnel/config_builder.h"
#include "tunnel/domain_groups.h"

namespace {

using namespace velmo::tunnel;

realityParams serviceParams() {
    realityParams p;
    p.server = "203.0.113.10";
    p.port = 443;
    p.uuid = "4f6e2c1a-9b3d-4e5f-8a7b-1c2d3e4f5a6b";
    p.publicKey = "Zx9pQ3rT7vW1yB5nM8kL2jH4gF6dS0aA1cE3uI5oP7q";
    p.masks = {{"sber", "www.sberbank.ru", "0a0b0c0d"}, {"vk", "vk.com", "1a2b3c4d"}};
    hqParams hq;
    hq.server = "198.51.100.7";
    hq.port = 8443;
    hq.password = "hq-secret";
    hq.sni = "hq.example.net";
    hq.obfsPassword = "obfs-secret";
    p.hq = hq;
    return p;
}

void BM_BuildSingboxConfigAllMasks(benchmark::State& state) {
    const realityParams params = serviceParams();
    const ConfigConstants constants{makeDomainResolver(), "http://cp.cloudflare.com/generate_204"};
    const std::vector<std::string> suffixes = domainSuffixesFor({"ru_sites", "gov_ru"});
    size_t bytes = 0;
    for (auto _ : state) {
        auto doc = buildSingboxConfig(params, "auto", "auto", true, suffixes, constants);
        bytes = doc ? doc->size() : 0;
        benchmark::DoNotOptimize(doc);
    }
    state.counters["document_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BuildSingboxConfigAllMasks);

}  // namespace
