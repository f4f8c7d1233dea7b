/*
 * Searches the layers in order; the returned pointer points into info.layers.
 */
#include "meta/meta_info.h"

namespace ryx {

const MetaLayer* findAppLayer(const MetaInfo& info) {
    for (const MetaLayer& layer : info.layers) {
        if (layer.info.kind == "app") {
            return &layer;
        }
    }
    return nullptr;
}

}  // namespace ryx
