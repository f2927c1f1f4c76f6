/*
 * Checks a manifest for a newer release and, on request, downloads, verifies and starts its
 * installer. A check fills status_ with the release's version, address and digest; an apply reads
 * them from there and runs a check itself when the address or digest is empty. mu_ guards status_
 * and hook_ and is held only for short updates, never during network or file work, and hooks get a
 * copy of the status after it is released. Applying keeps a second apply and outside checks away,
 * and the stage "restarting" keeps it set once the installer has started. A background thread can
 * repeat the check at a steady interval.
 */
#include "updater/manager.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "updater/download.h"
#include "updater/manifest.h"
#include "updater/safe_address.h"
#include "updater/version.h"

namespace orvi::updater {
namespace {

constexpr char kBusyChecking[] = "正在执行升级，请稍候";
constexpr char kBusyApplying[] = "更新正在进行中，请勿重复点击";
constexpr char kNoManifestURL[] = "未配置更新地址（ORVI_UPDATE_URL），无法检查更新";
constexpr char kUnsafeManifestURL[] = "更新源地址必须为 HTTPS";
constexpr char kUpToDate[] = "当前已是最新版本，无需升级";
constexpr char kUnsafeDownloadURL[] = "安装包下载地址无效或非 HTTPS";
constexpr char kNoDigest[] = "缺少有效的 SHA-256 校验值，已按安全策略拒绝自动升级";
constexpr char kUnsafeVersion[] = "新版本号含有不安全的字符，已按安全策略拒绝自动升级";
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
// In characters; keeps the installer's file name, which is built from the version, well within
// usual file name limits.
constexpr std::size_t kMaxVersionLength = 64;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : base::TrimSpace(value);
}

// Follows the XDG rule: XDG_DATA_HOME first, else .local/share under HOME, so HOME=/home/u gives
// /home/u/.local/share/orvi. Empty when neither is set.
std::string defaultInstallTarget() {
  std::string data = environment("XDG_DATA_HOME");
  if (data.empty()) {
    const std::string home = environment("HOME");
    if (home.empty()) return "";
    data = home + "/.local/share";
  }
  return data + "/orvi";
}

// The installer's file name is made from the version, so only a version
// that is a plain file name by itself is taken: letters, digits and
// ".-_+", not beginning with a dot, of a sane length.
bool isSafeFileVersion(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionLength || version.front() == '.') {
    return false;
  }
  for (char c : version) {
    // A slash is outside these ranges, so the version can't add a path step: "1.4.0-rc+2" passes,
    // "a/b" fails here and "../x" already failed on its leading dot.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '.' && c != '-' && c != '_' && c != '+') return false;
  }
  return true;
}

// The first 12 digits of each digest are enough to tell them apart in a message.
std::string digestMismatch(const std::string& expected, const std::string& actual) {
  return "安装包 SHA-256 校验不通过（期望 " + expected.substr(0, 12) + "，实际 " +
         actual.substr(0, 12) + "），已中止升级";
}

}  // namespace

Options EnvironmentOptions(std::string version) {
  Options options;
  options.version = std::move(version);
  options.manifest_url = environment("ORVI_UPDATE_URL");
  options.install_target = environment("ORVI_APP_INSTALL_PATH");
  if (options.install_target.empty()) options.install_target = defaultInstallTarget();
  return options;
}

// The timeouts are read from options_, because the parameter has been moved from by then.
Manager::Manager(Options options)
    : options_(std::move(options)),
      manifest_client_(options_.manifest_timeout),
      download_client_(options_.download_timeout) {
  status_.CurrentVersion = base::TrimSpace(options_.version);
  status_.InstallTarget = options_.install_target;
  status_.ManifestURL = options_.manifest_url;
}

Manager::~Manager() = default;

void Manager::SetNotifyHook(NotifyHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

Status Manager::GetStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

Status Manager::CheckNow(const Context& context) {
  return check(context, false);
}

// Fetches and reads the manifest, then publishes the result in one locked step, so GetStatus never
// sees a new version beside an old address. inside_apply lets install() check while its own
// Applying flag is set.
Status Manager::check(const Context& context, bool inside_apply) {
  {
    std::lock_guard lock(mu_);
    // The apply itself checks first when it knows no installer yet.
    if (status_.Applying && !inside_apply) throw UpdateError(kBusyChecking, status_);
    // The failures below go through recordCheckFailure, which clears Checking again; a new early
    // exit has to do the same or the status stays at "checking".
    status_.Checking = true;
    status_.Stage = "checking";
    status_.LastError.clear();
  }

  const std::string& url = options_.manifest_url;
  if (url.empty()) {
    throw UpdateError(kNoManifestURL, recordCheckFailure({kNoManifestURL, kNoManifestURL}));
  }
  if (!IsSafeAddress(url)) {
    throw UpdateError(kUnsafeManifestURL,
                      recordCheckFailure({kUnsafeManifestURL, kUnsafeManifestURL}));
  }

  base::HttpRequest request;
  request.url = url;
  request.headers.Set("User-Agent", userAgent());
  request.deadline = context.deadline;
  request.stop = context.stop;
  request.max_body = kMaxManifestBytes;
  request.redirects = base::Redirects::HttpsOnly;
  request.partial_body = base::PartialBody::Keep;
  base::HttpResponse response;
  try {
    response = manifest_client_.Send(request);
  } catch (const base::HttpError& e) {
    throw UpdateError(e.what(),
                      recordCheckFailure({std::string("无法连接更新服务：") + e.what(), e.what()}));
  }
  // The status is judged before body_error, so a refusal whose body also broke off is reported by
  // its HTTP status.
  if (response.status != 200) {
    const std::string message = "更新服务返回 HTTP " + std::to_string(response.status);
    throw UpdateError(message, recordCheckFailure({message, message}));
  }
  if (!response.body_error.empty()) {
    throw UpdateError(response.body_error,
                      recordCheckFailure({response.body_error, response.body_error}));
  }
  Manifest manifest;
  try {
    // Thrown inside the try so that a cut body is reported like any other unreadable manifest and
    // is never parsed.
    if (response.body_cut) throw ManifestError("the manifest is larger than 1 MiB");
    manifest = ParseManifest(response.body);
  } catch (const ManifestError& e) {
    const std::string message = std::string("版本清单解析失败：") + e.what();
    throw UpdateError(message, recordCheckFailure({message, message}));
  }

  // The Linux entry's own version wins over the manifest's when it isn't blank: 1.4.0 at the top
  // with 1.3.9 for Linux gives 1.3.9. Without a Linux entry the address and digest are stored
  // empty, which makes install() check again.
  std::string latest = base::TrimSpace(manifest.Version);
  Release release;
  if (manifest.Linux) {
    release = *manifest.Linux;
    if (std::string v = base::TrimSpace(release.Version); !v.empty()) latest = std::move(v);
  }
  const bool available = IsNewerVersion(options_.version, latest);

  Status copy;
  NotifyHook hook;
  {
    std::lock_guard lock(mu_);
    status_.Checking = false;
    status_.LatestVersion = latest;
    status_.UpdateAvailable = available;
    status_.ReleasedAt = base::TrimSpace(manifest.ReleasedAt);
    status_.Highlights = manifest.Highlights;
    status_.DownloadURL = base::TrimSpace(release.ExeURL);
    // Trimmed here because install() tests for exactly 64 characters.
    status_.SHA256 = base::AsciiLower(base::TrimSpace(release.ExeSHA256));
    status_.SizeMB = base::TrimSpace(release.SizeMB);
    status_.ChangelogURL = base::TrimSpace(manifest.ChangelogURL);
    status_.Stage = available ? "available" : "up_to_date";
    status_.LastCheckedAt = base::NowISO();
    status_.LastError.clear();
    copy = status_;
    hook = hook_;
  }
  // Called on the checking thread without mu_, so the hook may call GetStatus. A check that finds
  // nothing newer doesn't call it.
  if (available && hook) hook(copy);
  return copy;
}

// Leaves the release found by an earlier check in place, so a failed check doesn't take away an
// update that is already known. Callers run it while building the exception, which then carries
// the status after the failure.
Status Manager::recordCheckFailure(const Failure& failure) {
  std::lock_guard lock(mu_);
  status_.Checking = false;
  status_.Stage = "error";
  status_.LastCheckedAt = base::NowISO();
  status_.LastError = failure.recorded;
  return status_;
}

// Testing and setting Applying under one lock lets just one of two simultaneous calls through; the
// other gets the busy error.
Status Manager::ApplyUpdate(const Context& context) {
  {
    std::lock_guard lock(mu_);
    if (status_.Applying) throw UpdateError(kBusyApplying, status_);
    status_.Applying = true;
    status_.LastError.clear();
  }
  try {
    install(context);
  } catch (const UpdateError& e) {
    // The status inside the caught error may still say Applying, as when no update is available,
    // so the error is thrown again with the status after endApply.
    throw UpdateError(e.what(), endApply());
  } catch (...) {
    endApply();
    throw;
  }
  return endApply();
}

// Whatever way an apply ends, it stops applying unless the installer runs.
Status Manager::endApply() {
  std::lock_guard lock(mu_);
  if (status_.Stage != "restarting") status_.Applying = false;
  return status_;
}

// Each step that fails throws, mostly through failApply, so a later step can rely on the earlier
// ones having succeeded. The order matters: nothing is downloaded before the address, digest
// length and version pass, and nothing is started before the bytes match the digest.
void Manager::install(const Context& context) {
  bool known;
  {
    std::lock_guard lock(mu_);
    known = !status_.DownloadURL.empty() && !status_.SHA256.empty();
  }
  if (!known) check(context, true);

  // One copy serves the rest of the apply, so the address, the expected digest and the file name
  // belong to the same release even if status_ changes.
  const Status release = GetStatus();
  if (!release.UpdateAvailable) {
    {
      std::lock_guard lock(mu_);
      status_.Stage = "up_to_date";
    }
    throw UpdateError(kUpToDate, GetStatus());
  }
  if (!IsSafeAddress(release.DownloadURL)) failApply({kUnsafeDownloadURL, kUnsafeDownloadURL});
  // A SHA-256 is 64 hexadecimal digits. Only the length is tested; text with other characters
  // can't equal a computed digest and fails the comparison later.
  if (release.SHA256.size() != 64) failApply({kNoDigest, kNoDigest});
  if (!isSafeFileVersion(release.LatestVersion)) failApply({kUnsafeVersion, kUnsafeVersion});

  setStage("downloading");
  // Optional, so that it can be made inside the try yet live until install() ends, when the
  // downloaded package is removed on success and failure alike.
  std::optional<PrivateFolder> download;
  try {
    download.emplace(tempDir(), "orvi-update");
  } catch (const std::exception& e) {
    failApply({e.what(), e.what()});
  }
  const std::filesystem::path package = download->path() / "update.pkg";
  std::string digest;
  try {
    // max_bytes is not set, so the default limit of 80 MiB applies.
    digest = DownloadAndHash(download_client_, {.url = release.DownloadURL,
                                                .user_agent = userAgent(),
                                                .deadline = context.deadline,
                                                .stop = context.stop,
                                                .file = package});
  } catch (const std::exception& e) {
    failApply({std::string("下载更新包失败：") + e.what(), e.what()});
  }

  setStage("verifying");
  if (!base::EqualFoldAscii(digest, release.SHA256)) {
    const std::string message = digestMismatch(release.SHA256, digest);
    failApply({message, message});
  }

  setStage("installing");
  std::optional<PrivateFolder> installer_folder;
  std::filesystem::path installer;
  try {
    // A second folder, because the package's folder goes away when install() returns while the
    // installer still needs its file.
    installer_folder.emplace(tempDir(), "orvi-installer");
    installer = installer_folder->path() / ("Orvi-" + release.LatestVersion + "-Setup");
    // The mode adds the execute right that the package lacks. CopyNewFile has closed the file by
    // the time it returns, which matters because Linux refuses to run a file still open for
    // writing.
    CopyNewFile(package, installer, 0700);
    // Reads the copy back from its own path, so a fault in copying shows up as a mismatch.
    digest = FileSHA256(installer);
  } catch (const std::exception& e) {
    failApply({e.what(), e.what()});
  }
  // Once more just before it runs: only the verified bytes are ever started.
  if (!base::EqualFoldAscii(digest, release.SHA256)) {
    const std::string message = digestMismatch(release.SHA256, digest);
    failApply({message, message});
  }
  try {
    base::Child child = base::Child::Spawn({.argv = {installer.string()},
                                            .out = base::Stdio::Null,
                                            .err = base::Stdio::Null,
                                            .group = base::ProcessGroup::NewSession});
    // The installer replaces this program, which is expected to end first.
    child.Release();
  } catch (const std::exception& e) {
    failApply({std::string("启动安装程序失败：") + e.what(), e.what()});
  }
  // The installer reads its own file after this returns.
  installer_folder->Keep();
  // Must come before ApplyUpdate reaches endApply, which looks at this stage to leave Applying
  // set.
  setStage("restarting");
}

// Always throws, so callers need no return after it. LastError gets the recorded text and the
// exception the returned one; they differ where the status adds what was being done.
void Manager::failApply(const Failure& failure) {
  Status copy;
  {
    std::lock_guard lock(mu_);
    status_.Applying = false;
    status_.Stage = "error";
    status_.LastError = failure.recorded;
    copy = status_;
  }
  throw UpdateError(failure.returned, std::move(copy));
}

// Runs the hook on the applying thread, so a slow hook holds up the next step.
void Manager::setStage(const char* stage) {
  Status copy;
  NotifyHook hook;
  {
    std::lock_guard lock(mu_);
    status_.Stage = stage;
    copy = status_;
    hook = hook_;
  }
  if (hook) hook(copy);
}

// Only the first call starts a thread; a later one returns at once and its should_check is
// dropped. Destroying loop_ requests a stop and joins, and the stop token ends the wait and is
// passed on to a running check.
void Manager::StartPeriodicLoop(std::function<bool()> should_check) {
  std::lock_guard lock(loop_mu_);
  if (loop_started_.load()) return;
  loop_started_ = true;
  loop_ = std::jthread([this, should_check = std::move(should_check)](std::stop_token stop) {
    try {
      periodicLoop(stop, should_check);
    } catch (...) {
      base::LogCaught("update check loop");
    }
  });
}

// An UpdateError costs one round; any other exception, including one from should_check, leaves the
// loop for good and is logged by the thread's handler.
void Manager::periodicLoop(const std::stop_token& stop, const std::function<bool()>& should_check) {
  std::mutex mu;
  std::condition_variable_any wake;
  // With a beat of 60 seconds, a round due at 100 that ends at 110 is followed by one at 160; if
  // it ends at 170, the next starts at once and the beat counts on from 170.
  auto next = base::SteadyClock::now() + options_.first_check;
  for (;;) {
    {
      std::unique_lock lock(mu);
      wake.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // Asked anew each round, so a refusal skips that round and leaves the beat alone.
    if (!should_check || should_check()) {
      try {
        check({base::SteadyClock::now() + options_.periodic_check_limit, stop}, false);
      } catch (const UpdateError&) {
        // Kept in the status ("error", "lastError"), which the routes show.
      }
    }
    // As a ticker: the next round keeps its beat unless a check overran it.
    next = std::max(next + options_.check_every, base::SteadyClock::now());
  }
}

// Finding the system's temporary folder can throw, so install() calls this inside its try blocks.
std::filesystem::path Manager::tempDir() const {
  return options_.temp_dir.empty() ? std::filesystem::temp_directory_path() : options_.temp_dir;
}

std::string Manager::userAgent() const {
  return "Orvi-Updater/" + base::TrimSpace(options_.version);
}

}  // namespace orvi::updater
