/*
 * Builds the process-wide install details for a setup run from its command line and initial
 * preferences. MakeInstallDetailsForSetup returns a fresh object, and
 * ConfigureInstallDetailsForSetup hands that object to SetInstallDetails.
 */
#include "installer/setup/setup_install_details.h"

#include <string>
#include <utility>

#include "installer/util/install_modes.h"
#include "installer/util/installer_constants.h"

namespace installer {

void ConfigureInstallDetailsForSetup(const base::CommandLine& command_line,
                                     const InitialPreferences& prefs) {
  SetInstallDetails(MakeInstallDetailsForSetup(command_line, prefs));
}

std::unique_ptr<InstallDetails> MakeInstallDetailsForSetup(const base::CommandLine& command_line,
                                                           const InitialPreferences& prefs) {
  auto details = std::make_unique<InstallDetails>();
  // The mode is a pointer into the static kInstallModes table, so it stays valid for as long as
  // the details live.
  const InstallMode& mode = kInstallModes[PRIMARY_INSTALL_INDEX];
  details->set_mode(&mode);

  bool system_level = false;
  // When the preference is absent or not a real boolean, system_level stays false; the tests show
  // "true" and 1 both give user level.
  prefs.GetBool(initial_preferences::kSystemLevel, &system_level);
  details->set_system_level(system_level);

  const bool has_override = command_line.HasSwitch(switches::kChannel);
  std::wstring channel_override;
  if (has_override)
    channel_override = command_line.GetSwitchValueNative(switches::kChannel);

  ChannelInfo channel =
      DetermineChannel(mode, system_level, has_override ? &channel_override : nullptr);
  details->set_channel(channel.channel_name);
  details->set_channel_origin(channel.origin);
  // The switch value is kept as the override only when the chosen channel came from policy; in any
  // other case the override stays unset, even though the switch was present.
  if (channel.origin == ChannelOrigin::kPolicy && has_override)
    details->set_channel_override(channel_override);
  details->set_is_extended_stable_channel(channel.is_extended_stable);
  details->set_update_ap(channel.update_ap);
  details->set_update_cohort_name(channel.update_cohort_name);
  return details;
}

}  // namespace installer
