// Test trees only (QM_TEST_HOOKS): the end-to-end tests install models from
// an HTTPS server on loopback with a throw-away certificate. The catalog that
// names its archive and the certificate that vouches for it come from the
// environment; a release build has neither variable nor this file.
#include "app/application.h"
#include "base/file_read.h"
#include "logging/log.h"

namespace app {

void apply_model_test_source(models::ModelHost& host) {
  auto log = logging::logger("app_lib::models::install");
  if (auto file = os::env("QUILLMERE_TEST_MODEL_CATALOG"); file && !file->empty()) {
    auto text = base::read_file(*file, {.max_bytes = 1 << 20, .regular_only = true});
    if (!text) {
      log->error("测试模型目录读取失败：{} path={}", text.error().message(), *file);
    } else if (auto catalog = models::parse_catalog_json(*text); !catalog) {
      log->error("测试模型目录解析失败：{} path={}", catalog.error().to_string(), *file);
    } else if (auto valid = models::validate_catalog(*catalog); !valid) {
      log->error("测试模型目录无效：{} path={}", valid.error(), *file);
    } else {
      host.catalog = std::make_shared<const models::Catalog>(std::move(*catalog));
      log->info("使用测试模型目录 path={}", *file);
    }
  }
  if (auto ca = os::env("QUILLMERE_TEST_CA_FILE"); ca && !ca->empty()) host.download.test_ca_file = *ca;
}

}  // namespace app
