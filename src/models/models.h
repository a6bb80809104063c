#pragma once
// Model catalog and installation: the built-in catalog of speech (asr) and
// translation (mt) models, the model folders under the model roots, the model
// list for the front end, model selection, and the one background job that
// downloads, verifies, extracts and installs a model archive.
//
//   models::ModelHost host = /* folders, preferences, emitter from the shell */;
//   models::Models m(std::move(host));
//   std::thread([&] { m.run_startup_cleanup(); }).detach();   // "models-cleanup"
//   auto job = m.start_download("asr-high-accuracy");         // thread "model-install"
//   // … "models://progress" events reach host.emit …
//   m.cancel_download(*job);
//   models::ModelsList list = m.build_models_list();
//
// Threads: every member of `Models` may be called from any thread (command
// threads, "models-cleanup"); the install pipeline runs on its own named thread.
// `model_catalog()` and the lookups may be called from any thread; the catalog
// is read-only after its first load.
// Errors: `ModelError` (seventeen cases, each with its Chinese text). A broken
// built-in catalog is a programming error: the lookups throw `CatalogBroken`,
// which stops the calling thread's task at its boundary.

#include "models/model_catalog.h"
#include "models/model_install.h"
#include "models/model_job.h"
