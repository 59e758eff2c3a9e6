/*
 * Answers the slicer lookup by passing its arguments unchanged to find_windows_slicer and
 * returning that result.
 */
#include "slicers.hpp"

namespace vesk::slicers {

std::optional<launcher::LaunchTarget> find_slicer(api::Slicer slicer, const platform::RegistryView& registry,
                                                  const platform::EnvGet& env) {
  return find_windows_slicer(slicer, registry, env);
}

}  // namespace vesk::slicers
