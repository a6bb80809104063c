// The updater: manifest check, then download → verify → unpack → publish, in
// that order, so nothing is unpacked before the signature holds.

#include "updater.h"

#include <fstream>

#include "net.h"
#include "internal/install_tree.h"
#include "internal/manifest.h"
#include "internal/minisign.h"
#include "internal/unpack.h"
#include "internal/version.h"

namespace update {
namespace fs = std::filesystem;
namespace {

// 1 MiB (1 << 20 = 1048576 bytes), the size limit check() hands to net::get for the manifest.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// Reads the Linux link to the running program's file. A failure gives an empty path instead of an
// exception; install_root() turns that into an error text, while restart_program() hands it on as
// it is.
fs::path own_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// The settings, key and version are const and both net::Options are written only in the
// constructor, so check() and an install can run side by side without a lock.
class HttpsUpdater final : public Updater {
 public:
  HttpsUpdater(UpdaterSettings settings, MinisignPublicKey key, Version current)
      : settings_(std::move(settings)), key_(key), current_(std::move(current)) {
    manifest_net_.test_ca_file = package_net_.test_ca_file = settings_.test_ca_file;
    // The manifest gets one deadline for the whole request. A large package may rightly take long,
    // so it is held to a rate instead: with the defaults, 16384 bytes per second over 30 seconds
    // is 491520 bytes.
    manifest_net_.total_timeout = settings_.manifest_deadline;
    package_net_.min_bytes_per_second = settings_.min_download_bytes_per_second;
    package_net_.stall_timeout = settings_.download_rate_window;
  }

  tl::expected<std::optional<UpdateOffer>, std::string> check() override {
    auto text = net::get(settings_.endpoint, kMaxManifestBytes, manifest_net_);
    if (!text) return tl::unexpected("读取更新清单失败：" + text.error());
    auto manifest = parse_manifest(*text);
    if (!manifest) return tl::unexpected(manifest.error());
    // Equal and older versions both give the empty optional, which is a success: 0.2.10 running
    // against a manifest of 0.2.10 or 0.2.9 offers nothing.
    if (!(manifest->version > current_)) return std::optional<UpdateOffer>();
    return std::optional<UpdateOffer>(
        UpdateOffer{manifest->version_text, manifest->notes, manifest->url, manifest->signature});
  }

  // The offer comes from the caller, so its version and address are tested again here. The first
  // error ends the install, and publish_tree comes last, after the unpacked tree has stated the
  // offered version.
  tl::expected<void, std::string> download_and_install(const UpdateOffer& offer,
                                                       const ChunkCallback& on_chunk) override {
    // Everything that can be refused without the package is refused first.
    auto version = parse_version(offer.version);
    if (!version) return tl::unexpected("更新的版本号无效：" + offer.version);
    if (!(*version > current_)) {
      return tl::unexpected("版本 " + offer.version + " 不比当前版本 " + current_.to_string() + " 新，不予安装");
    }
    if (!net::is_https_url(offer.package_url)) {
      return tl::unexpected("更新包地址必须使用 HTTPS：" + offer.package_url);
    }
    auto sig = parse_minisign_signature(offer.signature);
    if (!sig) return tl::unexpected(sig.error());
    if (auto envelope = check_signature_envelope(key_, *sig); !envelope) return tl::unexpected(envelope.error());
    // The trusted comment now holds as signed: it must name this version's package.
    if (auto named = check_signed_name(signed_file_name(sig->trusted_comment), offer.version); !named) {
      return tl::unexpected(named.error());
    }
    auto root = install_root();
    if (!root) return tl::unexpected(root.error());
    if (auto ok = check_install_root(*root); !ok) return tl::unexpected(ok.error());
    auto work = WorkFolder::create(*root, offer.version);
    if (!work) return tl::unexpected(work.error());

    if (auto fetched = download(offer.package_url, *sig, work->package(), on_chunk); !fetched) {
      return tl::unexpected(fetched.error());
    }
    if (auto unpacked = unpack_tar_gz(work->package(), work->tree()); !unpacked) {
      return tl::unexpected(unpacked.error());
    }
    if (auto stated = check_tree_version(work->tree(), offer.version); !stated) return tl::unexpected(stated.error());
    auto published = publish_tree(*root, *work, offer.version);
    if (!published) return tl::unexpected(published.error());
    return {};
  }

  fs::path restart_program() const override {
    auto root = install_root();
    if (!root) return own_executable();
    return *root / kCurrentLink / kProgramInTree;
  }

 private:
  // A configured root wins; otherwise it is derived from the running program's path, with an
  // unreadable path refused first so that install_root_of never gets an empty one.
  tl::expected<fs::path, std::string> install_root() const {
    if (!settings_.install_root.empty()) return settings_.install_root;
    auto exe = own_executable();
    if (exe.empty()) return tl::unexpected(std::string("找不到正在运行的程序文件"));
    return install_root_of(exe);
  }

  // The whole file passes through the verifier on its way to the disk; only
  // a verified file is left for the unpacker.
  tl::expected<void, std::string> download(const std::string& url, const MinisignSignature& sig,
                                           const fs::path& file, const ChunkCallback& on_chunk) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return tl::unexpected("无法写入 " + file.string());
    PackageVerifier verifier(key_, sig, settings_.max_legacy_signed_bytes);
    std::string write_error;  // or the verifier's refusal
    auto got = net::get_streamed(url, settings_.max_package_bytes, package_net_,
                                   [&](std::string_view chunk, std::optional<std::uint64_t> total) {
                                     // The verifier sees the chunk before the disk does, so a
                                     // refused chunk is not written. Returning false stops the
                                     // transfer, with the reason kept in write_error.
                                     if (auto fed = verifier.update(chunk); !fed) {
                                       write_error = fed.error();
                                       return false;
                                     }
                                     out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                                     if (!out) {
                                       write_error = "写入 " + file.string() + " 失败";
                                       return false;
                                     }
                                     if (on_chunk) on_chunk(chunk.size(), total);
                                     return true;
                                   });
    // A stop asked for by the callback also arrives here as a failed transfer; write_error tells
    // the two apart and gives the more exact text.
    if (!got) {
      if (!write_error.empty()) return tl::unexpected(write_error);
      return tl::unexpected("下载更新包失败：" + got.error().text);
    }
    // Closing flushes what the stream still buffers, so a full disk may show up only now; hence
    // the second test of out.
    out.close();
    if (!out) return tl::unexpected("写入 " + file.string() + " 失败");
    // The last verdict on the whole file: until this succeeds, the bytes on disk count as
    // unverified.
    return verifier.finish();
  }

  const UpdaterSettings settings_;
  const MinisignPublicKey key_;
  const Version current_;
  net::Options manifest_net_;
  net::Options package_net_;
};

}  // namespace

// Refuses bad settings before an updater exists, so HttpsUpdater can rely on a parsed key and
// version and an HTTPS endpoint.
tl::expected<std::unique_ptr<Updater>, std::string> make_updater(UpdaterSettings settings) {
  if (settings.endpoint.empty()) return tl::unexpected(std::string("未配置更新源"));
  if (!net::is_https_url(settings.endpoint)) {
    return tl::unexpected("更新源必须使用 HTTPS：" + settings.endpoint);
  }
  auto key = parse_minisign_public_key(settings.public_key);
  if (!key) return tl::unexpected(key.error());
  auto current = parse_version(settings.current_version);
  if (!current) return tl::unexpected("当前版本号无效：" + settings.current_version);
  return std::unique_ptr<Updater>(std::make_unique<HttpsUpdater>(std::move(settings), *key, *current));
}

}  // namespace update
