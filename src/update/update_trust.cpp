#include "update/update_trust.h"

namespace ryx {

UpdateTrust checkUpdateTrust(const ElfSectionReader&, const MetaInfo& oldMeta, const ElfSectionReader&,
                             const MetaInfo& newMeta) {
    UpdateTrust trust;
    const MetaLayer* oldApp = findAppLayer(oldMeta);
    const MetaLayer* newApp = findAppLayer(newMeta);
    if (oldApp == nullptr || newApp == nullptr || oldApp->info.id != newApp->info.id) {
        trust.reason = "it is another application";
        return trust;
    }
    if (oldMeta.verity && newMeta.verity && oldMeta.verity->digest == newMeta.verity->digest) {
        trust.verdict = UpdateVerdict::Same;
        return trust;
    }
    trust.verdict = UpdateVerdict::Newer;
    return trust;
}

}  // namespace ryx
