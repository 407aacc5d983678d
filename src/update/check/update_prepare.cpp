/*
 * Carries an update from the check to staged files, or names the fallback to offer instead. The
 * order is a write probe, an updater for the in-place target, the check, the verified download and
 * the staging, and a successful swap is stored for a later take. A Failure means that a step
 * broke, while a fallback result carries the reason why this copy cannot be updated in place.
 */
#include "src/update/check/update_prepare.h"

#include <system_error>

#include "src/media/util/folders.h"
#include "base/log/log.h"
#include "base/names/platform_names.h"
#include "src/update/files/update_files.h"

namespace hv::updater {

hv::json::Result<hv::records::StagedUpdate> update_prepare(const PrepareInputs& in) {
  using hv::records::StagedUpdate;
  auto fallback = [&](std::string reason) {
    return StagedUpdate{in.installed ? "installer" : "download", std::nullopt, 0, std::move(reason)};
  };
  auto drop = [](const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  };
  if (!in.install) return hv::json::Failure{in.install_error};
  const std::filesystem::path staging = *in.install / ".update";
  // The probe comes before any network call, so a folder that cannot be written costs no download.
  if (!hv::media::folder_write_probe(staging)) {
    drop(staging);
    return fallback(in.install->string() + " is not writable");
  }
  auto updater = make_updater(in.settings, hv::platform::kUpdaterTargets[0]);
  if (!updater) return hv::json::Failure{updater.error()};
  CheckResult check = updater->check();
  if (check.error) {
    drop(staging);
    return fallback("no in-place payload: " + *check.error);
  }
  if (!check.release) {
    drop(staging);
    return fallback("the manifest announces no newer version");
  }
  hv::update_files::DownloadProgress progress;
  auto payload = updater->download(*check.release, [&](std::size_t n, std::optional<std::uint64_t> expected) {
    if (auto pct = progress.chunk(n, expected); pct && in.progress) in.progress(*pct);
  });
  if (!payload) return hv::json::Failure{"downloading the update: " + payload.error()};
  // A placeholder, since the result has to exist outside the try block; it is either assigned
  // there or the catch returns.
  hv::json::Result<hv::update_files::PendingSwap> staged = hv::json::Failure{""};
  try {
    staged = in.stage ? in.stage(*payload, *in.install, staging, check.release->version)
                      : hv::update_files::run_staging_job(*payload, *in.install, staging, check.release->version);
  } catch (...) {
    return hv::json::Failure{hv::update_files::job_failure("staging the update")};
  }
  // A staging failure becomes a fallback and not an error, because the installer or a manual
  // download can still bring the new version.
  if (!staged) {
    hv::log::line("update", "falling back to the installer: " + staged.error());
    return fallback(staged.error());
  }
  const std::size_t n = staged->paths.size();
  hv::log::line("update", "staged " + staged->version + " (" + std::to_string(n) + " file(s) to swap)");
  // Built before the move below, because it still reads the version from `staged`.
  StagedUpdate out{"inplace", staged->version, n, std::nullopt};
  hv::update_files::store_staged(std::move(*staged));
  return out;
}

}  // namespace hv::updater
