/*
 * Checks that findAppLayer returns a pointer to the first layer whose kind equals "app" byte for
 * byte, or null when there is none. A small helper builds the layers, and results are compared by
 * address.
 */
#include "meta/meta_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ryx {
namespace {

MetaLayer layerOfKind(const std::string& kind, const std::string& id) {
    MetaLayer layer;
    layer.info.kind = kind;
    layer.info.id = id;
    // An empty id also empties the module, which gives the second test a layer with neither.
    layer.info.module = id.empty() ? "" : "binary";
    return layer;
}

TEST(FindAppLayer, PicksFirstLayerWhoseKindIsExactlyApp) {
    struct Case {
        const char* name;
        std::vector<std::string> kinds;
        int expected;  // index of the application layer, -1 for none
    };
    // The embedded NUL case passes the length 4 explicitly; a comparison that stopped at the NUL
    // would see "app" and match.
    const Case kCases[] = {
        {"no layers", {}, -1},
        {"only other kinds", {"base", "runtime"}, -1},
        {"single app", {"app"}, 0},
        {"app after others", {"base", "runtime", "app"}, 2},
        {"two app layers: the first wins", {"runtime", "app", "app"}, 1},
        {"upper-case App", {"App"}, -1},
        {"all capitals", {"APP"}, -1},
        {"leading blank", {" app"}, -1},
        {"trailing blank", {"app "}, -1},
        {"trailing newline", {"app\n"}, -1},
        {"longer word", {"application"}, -1},
        {"embedded NUL", {std::string("app\0", 4)}, -1},
        {"near misses before the real one", {"App", " app", "app"}, 2},
        {"empty kind", {""}, -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MetaInfo info;
        for (const std::string& kind : c.kinds) {
            // The size is read before the push, so the ids run id-0, id-1 and so on.
            info.layers.push_back(layerOfKind(kind, "id-" + std::to_string(info.layers.size())));
        }
        const MetaLayer* found = findAppLayer(info);
        if (c.expected < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            // Equal addresses prove that the result points into info.layers and not to a copy. No
            // layer may be added between the search and this check, because growth can move the
            // elements.
            EXPECT_EQ(found, &info.layers[static_cast<std::size_t>(c.expected)]);
        }
    }
}

TEST(FindAppLayer, FirstAppLayerWinsEvenWithEmptyIdAndModule) {
    MetaInfo info;
    info.layers.push_back(layerOfKind("app", ""));
    info.layers.push_back(layerOfKind("app", "org.example.app"));
    const MetaLayer* found = findAppLayer(info);
    ASSERT_EQ(found, &info.layers[0]);
    EXPECT_TRUE(found->info.id.empty());
    EXPECT_TRUE(found->info.module.empty());
}

}  // namespace
}  // namespace ryx
