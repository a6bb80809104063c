// The updater's readers of untrusted text: the minisign public key and
// signature formats, the update manifest and version texts. Any input reads
// or gives a non-empty error; what reads is checked without failing hard.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "desktop/update/internal/manifest.h"
#include "desktop/update/internal/minisign.h"
#include "desktop/update/internal/version.h"

namespace {

const update::MinisignPublicKey& fixed_key() {
  static const update::MinisignPublicKey key = [] {
    update::MinisignPublicKey k;
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    FUZZ_CHECK(sodium_init() >= 0);
    crypto_sign_keypair(k.key.data(), sk);
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto key = update::parse_minisign_public_key(text);
  if (!key) FUZZ_CHECK(!key.error().empty());

  auto sig = update::parse_minisign_signature(text);
  if (!sig) {
    FUZZ_CHECK(!sig.error().empty());
  } else {
    auto envelope = update::check_signature_envelope(fixed_key(), *sig);
    FUZZ_CHECK(envelope || !envelope.error().empty());
    update::PackageVerifier verifier(fixed_key(), *sig);
    verifier.update(text);
    auto whole = verifier.finish();
    FUZZ_CHECK(whole || !whole.error().empty());
  }

  auto manifest = update::parse_manifest(text);
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().empty());
  } else {
    FUZZ_CHECK(update::parse_version(manifest->version_text).has_value());
    FUZZ_CHECK(!manifest->url.empty());
  }

  if (auto v = update::parse_version(text)) {
    auto again = update::parse_version(v->to_string());
    FUZZ_CHECK(again && *again == *v);
    FUZZ_CHECK(!(*v < *again) && !(*again < *v));
  }
  return 0;
}
