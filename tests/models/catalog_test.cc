/*
 * Checks the model catalog from JSON text to typed records, and with it the error texts and the
 * slot that holds a running job. Reading and validation are separate steps: parse_catalog_json
 * reports syntax, type and missing-key errors with a position, and validate_catalog then judges
 * the parsed values and returns a plain message. Reader tests splice text into kEntry, while
 * validation tests edit a parsed copy of the built-in catalog. Both compare exact messages, so a
 * changed wording or a changed order of checks shows up here.
 */
#include <gtest/gtest.h>

#include "models/models.h"

namespace models {
namespace {

// Left without its closing brace so that a test can append further keys; doc() adds the brace. It
// holds enough keys to parse by itself, so an error in a derived document comes from what the test
// changed.
const std::string kEntry =
    R"({"id":"a","kind":"asr","tier":"builtin","title":"t","description":"d","bundled":true,)"
    R"("downloadable":false,"install":{"dir":"a"},"required":{})";

// The tail has to start with a comma, as in ,"sizes":null, because it lands straight after the
// last value of kEntry. Repeating a key of kEntry in the tail is how the duplicate-field cases are
// made.
std::string doc(const std::string& entry_tail) {
  return R"({"version":1,"models":[)" + kEntry + entry_tail + "}]}";
}

TEST(BuiltinCatalog, ReadsAndValidates) {
  auto parsed = parse_catalog_json(builtin_catalog_text());
  // ASSERT rather than EXPECT, because the next step dereferences the parsed value, which a failed
  // result does not have.
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  auto valid = validate_catalog(*parsed);
  ASSERT_TRUE(valid) << valid.error();
  const auto& c = model_catalog();
  ASSERT_EQ(c.models.size(), 4u);
  // The order matters beyond this test: builtin_copy() and the validation rows address entries by
  // index, with 1 for asr-high-accuracy and 3 for mt-big.
  const char* ids[] = {"asr-builtin", "asr-high-accuracy", "mt-base", "mt-big"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(c.models[i].id, ids[i]);
  EXPECT_EQ(asr_catalog_entry(AsrModelTier::Builtin).id, "asr-builtin");
  EXPECT_EQ(asr_catalog_entry(AsrModelTier::HighAccuracy).id, "asr-high-accuracy");
  EXPECT_EQ(mt_catalog_entry(MtModelTier::Base).id, "mt-base");
  EXPECT_EQ(mt_catalog_entry(MtModelTier::Big).id, "mt-big");
  const auto& high = asr_catalog_entry(AsrModelTier::HighAccuracy);
  // Stops here if the record is absent, since the lines below read through it.
  ASSERT_TRUE(high.archive);
  EXPECT_EQ(high.archive->size_bytes, 511274346u);
  EXPECT_EQ(high.archive->max_extracted_bytes, 314572800u);
  EXPECT_EQ(high.archive->format, ArchiveFormat::TarBz2);
  // Downloadable exactly when the build carries the archive's digest.
  EXPECT_EQ(high.downloadable, high.archive->sha256.size() == 64);
  EXPECT_EQ(mt_catalog_entry(MtModelTier::Big).install.archive_roots.size(), 2u);
  EXPECT_EQ(c.models[2].licenses.size(), 2u);
  EXPECT_TRUE(c.models[2].licenses[1].requires_attribution);
}

TEST(CatalogReader, DefaultsAndNullsReadAsAbsent) {
  // Null stands for absent on these three keys only as far as this test goes; licenses and sizes
  // refuse null, as ReadingErrors shows.
  auto c = parse_catalog_json(doc(R"(,"archive":null,"pruneProfile":null,"sourceUrl":null)"));
  ASSERT_TRUE(c) << c.error().to_string();
  const auto& e = c->models.at(0);
  EXPECT_FALSE(e.archive);
  EXPECT_FALSE(e.prune_profile);
  EXPECT_FALSE(e.source_url);
  EXPECT_EQ(e.sizes.installed_bytes, 0u);
  EXPECT_TRUE(e.licenses.empty());

  // A license record may leave out the attribution key, which then reads as false, and may give
  // its URL as null.
  auto l = parse_catalog_json(doc(R"(,"licenses":[{"component":"c","license":"MIT","licenseUrl":null}])"));
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_FALSE(l->models[0].licenses[0].requires_attribution);
  EXPECT_FALSE(l->models[0].licenses[0].license_url);
}

TEST(CatalogReader, ExtraKeysAtAnyDepthAreIgnored) {
  // Unknown keys sit both at the root, ahead of models, and inside install. The nested array,
  // exponent number, null and boolean make the reader step over whole values of different types.
  std::string text = R"({"version":1,"extra":[{"deep":{"x":[1,2.5e3,null,true]}}],"models":[)" + kEntry +
                     R"(,"install":{"dir":"a","more":{"k":"v"}}}]})";
  // The install key above repeats one of kEntry: replace the first.
  text.replace(text.find(R"("install":{"dir":"a"},)"), std::string(R"("install":{"dir":"a"},)").size(), "");
  // With the first install key cut out, the document has one left. Two would be refused as a
  // duplicate field before the unknown key inside could be tested.
  auto c = parse_catalog_json(text);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->models[0].install.dir, "a");
}

TEST(CatalogReader, EnumerationsAcceptNameOrUnitObject) {
  // The sizes are zero here on purpose of the format check alone: the reader accepts zero, and it
  // is validate_catalog that refuses it for a downloadable entry.
  const std::string archive = R"(,"archive":{"url":"https://x","format":{"tar-gz":null},"sha256":"","sizeBytes":0,)"
                              R"("maxExtractedBytes":0})";
  auto c = parse_catalog_json(doc(archive));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->models[0].archive->format, ArchiveFormat::TarGz);
  // The 5 is the length of "asr" with its quotes, so the whole JSON string gives way to an object.
  // The closing text is written by hand because doc() starts from the unmodified kEntry.
  auto k = parse_catalog_json(R"({"version":1,"models":[)" + std::string(kEntry).replace(kEntry.find(R"("asr")"), 5, R"({"mt":null})") + "}]}");
  ASSERT_TRUE(k) << k.error().to_string();
  EXPECT_EQ(k->models[0].kind, ModelKind::Mt);
}

struct BadDoc {
  const char* name;
  std::string text;
  std::string error;  // the message, or the whole text with its position when it holds " at line "
};

TEST(CatalogReader, ReadingErrors) {
  // Both arguments are inserted as raw JSON, so a string value brings its own quotes: "tar-xz" is
  // text, while 7 is a number.
  auto with_archive = [](const std::string& format, const std::string& size) {
    return doc(R"(,"archive":{"url":"https://x","format":)" + format + R"(,"sha256":"","sizeBytes":)" + size +
               R"(,"maxExtractedBytes":0})");
  };
  // The replaced lengths 13 and 11 are those of "required":{} and {"dir":"a"}. When kind and title
  // are both missing, kind is the one reported. 4294967296 is one more than a u32 can hold.
  // Columns count from 1: in the trailing-characters row the x is character 27, and for the
  // repeated version key column 11 is its closing quote, after two spaces and nine characters.
  const BadDoc cases[] = {
      {"licenses null", doc(R"(,"licenses":null)"), "invalid type: null, expected a sequence"},
      {"required twice", doc(R"(,"required":{})"), "duplicate field `required`"},
      {"files null", R"({"version":1,"models":[)" + std::string(kEntry).replace(kEntry.find(R"("required":{})"), 13, R"("required":{"mt":{"files":null}})") + "}]}",
       "invalid type: null, expected a sequence"},
      {"directions null", R"({"version":1,"models":[)" + std::string(kEntry).replace(kEntry.find(R"({"dir":"a"})"), 11, R"({"dir":"a","directions":null})") + "}]}",
       "invalid type: null, expected a sequence"},
      {"sizes null", doc(R"(,"sizes":null)"), "invalid type: null, expected struct SizeSpec"},
      {"duplicate equal values", doc(R"(,"id":"a")"), "duplicate field `id`"},
      {"missing kind and title", R"({"version":1,"models":[{"id":"a","tier":"b","description":"d","bundled":true,)"
                                 R"("downloadable":false,"install":{"dir":"a"},"required":{}}]})",
       "missing field `kind`"},
      {"unknown format", with_archive(R"("tar-xz")", "0"), "unknown variant `tar-xz`, expected `tar-gz` or `tar-bz2`"},
      {"format unit holds a value", with_archive(R"({"tar-gz":1})", "0"), "invalid type: integer `1`, expected unit"},
      {"format object with two keys", with_archive(R"({"tar-gz":null,"tar-bz2":null})", "0"), "expected value"},
      {"format as number", with_archive("7", "0"), "expected value"},
      {"size as fraction", with_archive(R"("tar-gz")", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {"negative size", with_archive(R"("tar-gz")", "-1"), "invalid value: integer `-1`, expected u64"},
      {"version too wide", R"({"version":4294967296,"models":[]})", "invalid value: integer `4294967296`, expected u32"},
      {"version as text", R"({"version":"1","models":[]})", "invalid type: string \"1\", expected u32"},
      {"record of wrong type", R"({"version":1,"models":[1]})", "invalid type: integer `1`, expected struct CatalogEntry"},
      {"root of wrong type", R"("catalog")", "invalid type: string \"catalog\", expected struct Catalog"},
      {"array form too short", R"([])", "invalid length 0, expected struct Catalog with 2 elements"},
      {"trailing characters", R"({"version":1,"models":[]} x)", "trailing characters at line 1 column 27"},
      {"missing field position", R"({"version":1})", "missing field `models` at line 1 column 13"},
      {"duplicate field position", "{\n  \"version\": 1,\n  \"models\": [],\n  \"version\": 1\n}",
       "duplicate field `version` at line 4 column 11"},
      {"trailing comma", R"({"version":1,"models":[],})", "trailing comma"},
      {"unterminated", R"({"version":1,"models":[)", "EOF while parsing a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_catalog_json(c.text);
    ASSERT_FALSE(r);
    // Rows that name a position compare the full text. The others compare the bare message, so
    // that they need no column worked out for them.
    if (c.error.find(" at line ") != std::string::npos) {
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      EXPECT_EQ(r.error().message, c.error) << r.error().to_string();
    }
  }
}

TEST(CatalogReader, RecordsMayBeWrittenAsArraysInKeyOrder) {
  // The elements are taken in the order version, models. The empty array in ReadingErrors fails
  // instead, because this form needs both elements.
  auto c = parse_catalog_json(R"([1, []])");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->version, 1u);
  EXPECT_TRUE(c->models.empty());
}

TEST(CatalogReader, LineEndsAfterTheDocumentAreAccepted) {
  // White space after the root value is fine, including a carriage return and a tab; the x in the
  // trailing-characters row is not.
  EXPECT_TRUE(parse_catalog_json("{\"version\":1,\"models\":[]}\r\n\t \n"));
}

// ---- validation

Catalog builtin_copy() {
  // Parsed anew on each call, so a caller can change the result freely without touching
  // model_catalog().
  auto c = parse_catalog_json(builtin_catalog_text());
  auto& high = c->models[1];
  // Whether the built-in entry is downloadable depends on the digest in the build. Setting the
  // flag and a well-formed 64-digit digest gives the archive rows the same valid starting point in
  // each build.
  high.downloadable = true;
  high.archive->sha256 = std::string(64, 'a');
  return *c;
}

// One row of RulesInOrder: a single edit to a valid catalog and the exact message it must lead to.
struct Rule {
  const char* name;
  std::function<void(Catalog&)> edit;
  std::string error;  // empty: valid
};

// Some rows break two rules at once to pin which is reported first: version before folder,
// duplicate id before folder, and digest before sizes. Moving a check in validate_catalog changes
// these results.
TEST(CatalogValidation, RulesInOrder) {
  // For install folders, a backslash, a colon, a leading slash, a leading dot and a dot-dot part
  // are refused. A doubled slash, a trailing slash and a dot in the middle are accepted, so the
  // check is on path parts and not on normalized spelling.
  const Rule rules[] = {
      {"built-in", [](Catalog&) {}, ""},
      {"version 2 before entries", [](Catalog& c) { c.version = 2; c.models[0].install.dir = ".."; },
       "不支持的 catalog 版本 2"},
      {"duplicate id before its folder", [](Catalog& c) { c.models[1].id = "asr-builtin"; c.models[1].install.dir = "../x"; },
       "模型 id 重复：asr-builtin"},
      {"backslash", [](Catalog& c) { c.models[3].install.dir = "mt\\big"; }, "模型 mt-big 的安装目录不安全：mt\\big"},
      {"drive colon", [](Catalog& c) { c.models[3].install.dir = "C:mt"; }, "模型 mt-big 的安装目录不安全：C:mt"},
      {"absolute", [](Catalog& c) { c.models[3].install.dir = "/mt"; }, "模型 mt-big 的安装目录不安全：/mt"},
      {"leading dot", [](Catalog& c) { c.models[3].install.dir = "./mt"; }, "模型 mt-big 的安装目录不安全：./mt"},
      {"dot dot", [](Catalog& c) { c.models[3].install.dir = "mt/../x"; }, "模型 mt-big 的安装目录不安全：mt/../x"},
      {"empty", [](Catalog& c) { c.models[3].install.dir = ""; }, "模型 mt-big 的安装目录不安全："},
      {"doubled slash", [](Catalog& c) { c.models[3].install.dir = "mt//big"; }, ""},
      {"trailing slash", [](Catalog& c) { c.models[3].install.dir = "mt/big/"; }, ""},
      {"inner dot", [](Catalog& c) { c.models[3].install.dir = "mt/./big"; }, ""},
      {"no folders", [](Catalog& c) { c.models[3].install.directions.clear(); c.models[3].install.archive_roots.clear(); },
       "模型 mt-big 既没有方向目录也没有归档根目录"},
      {"empty root counts",
       [](Catalog& c) {
         c.models[3].install.directions.clear();
         c.models[3].install.archive_roots.clear();
         // The row before clears the same two lists and is refused, so the mere presence of
         // archive_root is what satisfies the rule here.
         c.models[3].install.archive_root = "";
       },
       ""},
      {"downloadable without archive", [](Catalog& c) { c.models[1].archive.reset(); },
       "模型 asr-high-accuracy 标记为可下载但没有归档信息"},
      {"scheme in upper case", [](Catalog& c) { c.models[1].archive->url = "HTTPS://example.org/a.tar.bz2"; },
       "模型 asr-high-accuracy 的下载地址必须是 HTTPS"},
      {"upper-case digest", [](Catalog& c) { c.models[1].archive->sha256 = std::string(64, 'F'); }, ""},
      {"short digest before sizes",
       [](Catalog& c) { c.models[1].archive->sha256 = std::string(63, 'a'); c.models[1].archive->size_bytes = 0; },
       "模型 asr-high-accuracy 的 SHA-256 未填写或格式错误"},
      {"non-hex digest", [](Catalog& c) { c.models[1].archive->sha256 = std::string(63, 'a') + "g"; },
       "模型 asr-high-accuracy 的 SHA-256 未填写或格式错误"},
      {"no size", [](Catalog& c) { c.models[1].archive->size_bytes = 0; }, "模型 asr-high-accuracy 的归档体积未填写"},
      {"no cap", [](Catalog& c) { c.models[1].archive->max_extracted_bytes = 0; }, "模型 asr-high-accuracy 的归档体积未填写"},
      {"mt-big outside its release", [](Catalog& c) { c.models[3].archive->url = "https://example.org/big.tar.gz"; },
       "mt-big 的下载地址必须位于 models-v1 release"},
      {"mt-big without archive", [](Catalog& c) { c.models[3].archive.reset(); }, ""},
      {"no models", [](Catalog& c) { c.models.clear(); }, "asr/builtin 档必须恰好有一个模型（当前 0）"},
      {"two builtin",
       [](Catalog& c) {
         auto e = c.models[0];
         // The copy needs an id of its own; otherwise the duplicate-id rule would answer before
         // the tiers are counted.
         e.id = "asr-builtin-2";
         c.models.push_back(e);
       },
       "asr/builtin 档必须恰好有一个模型（当前 2）"},
      {"no big", [](Catalog& c) { c.models.pop_back(); }, "mt/big 档必须恰好有一个模型（当前 0）"},
      {"unknown tier passes",
       [](Catalog& c) {
         auto e = c.models[0];
         e.id = "asr-other";
         // Tier is held as text, so a value the program does not know can be stored. It adds to
         // none of the counted tiers, and asr/builtin still has exactly one model.
         e.tier = "other";
         c.models.push_back(e);
       },
       ""},
  };
  for (const auto& r : rules) {
    SCOPED_TRACE(r.name);
    // A fresh copy for each row keeps one edit from leaking into the next.
    Catalog c = builtin_copy();
    r.edit(c);
    auto v = validate_catalog(c);
    if (r.error.empty()) {
      EXPECT_TRUE(v) << v.error();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), r.error);
    }
  }
}

// The single archive_root comes first, then the list in its own order, with nothing removed: "a"
// followed by b, a and an empty name gives four roots, "a" twice.
TEST(CatalogLookups, ArchiveRootsKeepOrderAndRepeats) {
  CatalogEntry e;
  e.install.archive_root = "a";
  e.install.archive_roots = {"b", "a", ""};
  auto roots = archive_roots(e);
  EXPECT_EQ(std::vector<std::string>(roots.begin(), roots.end()), (std::vector<std::string>{"a", "b", "a", ""}));
  EXPECT_TRUE(archive_roots(CatalogEntry{}).empty());
}

TEST(ModelErrors, Texts) {
  // Megabytes are rounded down: 1073741823 is one byte short of 1024 MB and shows as 1023, and
  // 1048575 is one byte short of 1 MB and shows as 0.
  EXPECT_EQ(ModelError::insufficient_space(1073741823, 1048575).message(), "磁盘空间不足：需要约 1023 MB，可用约 0 MB");
  EXPECT_EQ(ModelError::not_downloadable("mt-big").message(), "模型 mt-big 暂不提供下载");
  EXPECT_EQ(ModelError::of(ModelErrorKind::Other, "原样").message(), "原样");
  EXPECT_TRUE(ModelError::of(ModelErrorKind::JobRunning).is_refusal());
  EXPECT_FALSE(ModelError::of(ModelErrorKind::Download, "x").is_refusal());
  // Upper bounds are exclusive: 59999 ms is still under a minute, while 60000 ms already belongs
  // to the next bucket. Exactly 60 minutes falls in the open-ended one.
  EXPECT_EQ(duration_bucket(std::chrono::milliseconds(59999)), "<1m");
  EXPECT_EQ(duration_bucket(std::chrono::milliseconds(60000)), "<5m");
  EXPECT_EQ(duration_bucket(std::chrono::milliseconds(3600000)), ">=60m");
}

TEST(JobSlot, OneJobAtATime) {
  ModelState s;
  auto a = s.begin_job("m");
  ASSERT_TRUE(a);
  // The id has the form of a UUID: 32 hex digits and four hyphens. Index 14, just after the second
  // hyphen, is the version digit, and 4 marks a random one.
  EXPECT_EQ(a->job_id.size(), 36u);
  EXPECT_EQ(a->job_id[14], '4');
  EXPECT_FALSE(s.begin_job("m"));
  std::string other = a->job_id;
  // Changing the last digit gives an id of the right shape that is certain to differ from the real
  // one.
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_FALSE(s.cancel_job(other));
  EXPECT_FALSE(a->cancel->load());
  // Finishing under a foreign id must leave the slot taken, so a late call for an earlier job
  // cannot free the slot of the current one.
  s.finish_job(other);
  EXPECT_TRUE(s.has_job());
  EXPECT_TRUE(s.cancel_job(a->job_id));
  // The handle from begin_job sees the flag that cancel_job raised, which is how a running job
  // learns of it.
  EXPECT_TRUE(a->cancel->load());
  s.finish_job(a->job_id);
  EXPECT_FALSE(s.snapshot());
  EXPECT_FALSE(s.cancel_job(a->job_id));
  // Once finished, the same model can be started again, under a new id.
  auto b = s.begin_job("m");
  ASSERT_TRUE(b);
  EXPECT_NE(b->job_id, a->job_id);
}

}  // namespace
}  // namespace models
