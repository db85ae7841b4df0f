// Folders, variants and the presence, loaded and status commands.
#include "models/folders.h"

#include "models_support.h"

using namespace models_test;

namespace {

// One row of the presence table. The answer is compared as text, so a boolean reads "true" or
// "false" and a refusal carries its "error: " prefix.
struct PresenceCase {
  const char* name;
  const char* command;
  const char* args;
  std::vector<std::string> files;  // made under the data directory
  std::string answer;
};

// The list comes from models::supertonic_files(), so the full row follows that function. It has to
// contain voice_styles/M5.json for the "supertonic without M5" row to differ from the full one.
const std::vector<std::string> kSupertonic = [] {
  std::vector<std::string> out;
  for (auto& f : models::supertonic_files()) out.push_back("supertonic-3/" + f);
  return out;
}();

// Takes the list by value, so kSupertonic stays whole for other rows. A name that is not in the
// list removes nothing, and the row would then describe a complete folder.
std::vector<std::string> without(std::vector<std::string> v, const std::string& drop) {
  std::erase(v, drop);
  return v;
}

// The same four names as in the 0.6b row, again without config.json, but under the 1.7b folder.
// The two rows differ only in variant and folder, yet their answers are opposite.
const std::vector<std::string> kAsr17Without = {"qwen3-asr/vocab.json", "qwen3-asr/merges.txt",
                                                "qwen3-asr/tokenizer_config.json", "qwen3-asr/model.safetensors"};

std::vector<std::string> in(const std::string& dir, std::vector<std::string> v) {
  for (auto& f : v) f = dir + "/" + f;
  return v;
}

}  // namespace

TEST_F(ModelsTest, PresenceTable) {
  // Variant ids match exactly, but a mismatch shows in two ways. For model_exists, "E4B" and "e4b
  // " answer false although the e4b file is there; the Hy-MT2 and Qwen3-ASR commands answer with
  // an error that quotes the id, even an empty one.
  const std::vector<PresenceCase> cases = {
      {"gguf default", "model_exists", "{}", {"gemma4v2-e2b-gguf/gemma-4-E2B-it-Q4_0.gguf"}, "true"},
      {"gguf e2b is the default", "model_exists", R"({"variant":"e2b"})", {"gemma4v2-e2b-gguf/gemma-4-E2B-it-Q4_0.gguf"}, "true"},
      {"gguf E4B is not e4b", "model_exists", R"({"variant":"E4B"})", {"gemma3-4b-gguf/gemma-3-4b-it-Q4_K_M.gguf"}, "false"},
      {"gguf e4b", "model_exists", R"({"variant":"e4b"})", {"gemma3-4b-gguf/gemma-3-4b-it-Q4_K_M.gguf"}, "true"},
      {"gguf 'e4b ' is not e4b", "model_exists", R"({"variant":"e4b "})", {"gemma3-4b-gguf/gemma-3-4b-it-Q4_K_M.gguf"}, "false"},
      {"hy default is 7b", "hunyuan_mlx_exists", "{}",
       in("hunyuan-mlx", {"tokenizer.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}), "true"},
      {"hy 1.8b needs its configs", "hunyuan_mlx_exists", R"({"variant":"1.8b-4bit"})",
       in("hy-mt2-1.8b-4bit", {"config.json", "tokenizer.json", "model.safetensors"}), "false"},
      {"hy case differs", "hunyuan_mlx_exists", R"({"variant":"7B-8bit"})", {}, "error: Unknown Hy-MT2 variant '7B-8bit'"},
      {"hy empty id", "hunyuan_mlx_exists", R"({"variant":""})", {}, "error: Unknown Hy-MT2 variant ''"},
      {"gemma mlx", "gemma_mlx_exists", "{}", in("translategemma-mlx", {"tokenizer.json", "model.safetensors"}), "true"},
      {"a partial file is not the file", "gemma_mlx_exists", "{}", in("translategemma-mlx", {"tokenizer.json", "model.part"}), "false"},
      {"kokoro needs its voices", "kokoro_tts_exists", "{}", in("kokoro-tts", {"kokoro_vi.onnx", "sea_g2p_v2.bin"}), "false"},
      {"kokoro", "kokoro_tts_exists", "{}", in("kokoro-tts", {"kokoro_vi.onnx", "sea_g2p_v2.bin", "voices.bin"}), "true"},
      {"supertonic", "supertonic_exists", "{}", kSupertonic, "true"},
      {"supertonic without M5", "supertonic_exists", "{}", without(kSupertonic, "supertonic-3/voice_styles/M5.json"), "false"},
      {"ctc aligner", "ctc_aligner_exists", "{}",
       in("ctc-forced-aligner", {"config.json", "vocab.json", "onnx/model_quantized.onnx"}), "true"},
      {"ctc aligner unquantized only", "ctc_aligner_exists", "{}",
       in("ctc-forced-aligner", {"config.json", "vocab.json", "onnx/model.onnx"}), "false"},
      {"validation", "validation_model_exists", "{}",
       in("paraphrase-multilingual-minilm", {"tokenizer.json", "onnx/model_quantized.onnx"}), "true"},
      {"asr remote needs nothing", "qwen3_asr_exists", R"({"variant":"vllm"})", {}, "true"},
      {"asr 1.7b may lack config.json", "qwen3_asr_exists", R"({"variant":"mlx-1.7b"})", kAsr17Without, "true"},
      {"asr 0.6b may not", "qwen3_asr_exists", R"({"variant":"mlx-0.6b"})",
       in("qwen3-asr-0.6b-mlx", {"vocab.json", "merges.txt", "tokenizer_config.json", "model.safetensors"}), "false"},
      {"asr case differs", "qwen3_asr_exists", R"({"variant":"MLX-0.6B"})", {}, "error: Unknown Qwen3-ASR variant 'MLX-0.6B'"},
      {"asr empty id", "qwen3_asr_exists", R"({"variant":""})", {}, "error: Unknown Qwen3-ASR variant ''"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each row needs an empty tree. The "gemma mlx" row leaves model.safetensors behind, and
    // without this wipe the partial-file row after it would find that file and answer true. The
    // error_code overload reports trouble through ec instead of throwing.
    fs::remove_all(data(), ec);
    for (const auto& f : c.files) write_file(data() / f);
    EXPECT_EQ(said(call(c.command, c.args)), c.answer) << c.name;
  }
}

TEST_F(ModelsTest, RequiredNameThatIsAFolderCountsAsPresent) {
  write_file(data() / "translategemma-mlx" / "tokenizer.json");
  // A directory takes the place of the weights file. The expected "true" pins that presence means
  // the name exists, whatever kind of entry it is.
  fs::create_directories(data() / "translategemma-mlx" / "model.safetensors");
  EXPECT_EQ(said(call("gemma_mlx_exists")), "true");
}

TEST_F(ModelsTest, DefaultModelPathWhetherOrNotItExists) {
  // No model file is made here, so the path cannot depend on one being found. The expected value
  // goes through dump_json because the answer is a JSON string, with its quotes and escapes.
  EXPECT_EQ(said(call("get_default_model_path")),
            util::dump_json(Json((data() / "gemma4v2-e2b-gguf" / "gemma-4-E2B-it-Q4_0.gguf").string())));
  EXPECT_EQ(said(call("get_default_model_path", R"({"variant":"e4b"})")),
            util::dump_json(Json((data() / "gemma3-4b-gguf" / "gemma-3-4b-it-Q4_K_M.gguf").string())));
}

TEST_F(ModelsTest, WithoutADataDirectory) {
  // Copied into a string because the pointer from getenv may no longer be valid once the variable
  // is unset.
  std::string home_env = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // All four answers are collected first and compared only after HOME is back, so the checks run
  // with the environment restored.
  std::string gguf = said(call("model_exists"));
  std::string path = said(call("get_default_model_path"));
  std::string gemma = said(call("gemma_mlx_exists"));
  std::string variants = said(call("qwen3_asr_variants"));
  ::setenv("HOME", home_env.c_str(), 1);
  // The two gguf commands put "App dir: " before the message, the other two do not. The variants
  // list fails as a whole, although its vllm row needs no files.
  EXPECT_EQ(gguf, "error: App dir: neither XDG_DATA_HOME nor HOME is set");
  EXPECT_EQ(path, "error: App dir: neither XDG_DATA_HOME nor HOME is set");
  EXPECT_EQ(gemma, "error: neither XDG_DATA_HOME nor HOME is set");
  EXPECT_EQ(variants, "error: neither XDG_DATA_HOME nor HOME is set");
}

TEST_F(ModelsTest, AsrVariantsOnAFreshInstallAndAfterADownload) {
  auto fresh = call("qwen3_asr_variants").json;
  // Compared as exact text, so key order and row order are pinned too; the indexes used further
  // down rely on that row order. With nothing on disk, vllm already counts as downloaded because
  // it has no files to fetch.
  EXPECT_EQ(util::dump_json(fresh),
            R"J([{"id":"mlx-0.6b","label":"Qwen3-ASR 0.6B · MLX (fast, Apple Silicon)","approxBytes":1569421888,"downloaded":false},)J"
            R"J({"id":"mlx-1.7b","label":"Qwen3-ASR 1.7B · MLX (accurate, Apple Silicon)","approxBytes":4080686653,"downloaded":false},)J"
            R"J({"id":"onnx-0.6b","label":"Qwen3-ASR 0.6B · ONNX int8 (CPU, cross-platform)","approxBytes":2581000000,"downloaded":false},)J"
            R"J({"id":"vllm","label":"Qwen3-ASR · vLLM server (remote, no download)","approxBytes":0,"downloaded":true}])J");
  for (const auto* v : {"onnx-0.6b"}) {
    const auto& row = **models::asr_variant(v);
    // Folder and file names come from the variant's own row, so the test makes exactly what that
    // row lists.
    for (auto f : row.files) write_file(data() / row.dir / f);
  }
  auto after = call("qwen3_asr_variants").json;
  // Index 2 is onnx-0.6b and index 0 is mlx-0.6b: filling one variant's folder must not mark the
  // other as downloaded.
  EXPECT_EQ(after[2]["downloaded"], true);
  EXPECT_EQ(after[0]["downloaded"], false);
}

TEST_F(ModelsTest, RecordedIdsStatusAndVoices) {
  EXPECT_EQ(said(call("qwen3_asr_loaded")), "null");
  EXPECT_EQ(said(call("hunyuan_mlx_loaded")), "null");
  EXPECT_EQ(said(call("get_model_status")), R"({"type":"notLoaded"})");
  EXPECT_EQ(said(call("kokoro_tts_voices")), "error: Kokoro-TTS model not loaded");

  // The state is set by hand and no model is loaded, which shows that these commands report the
  // recorded values. The message key appears with the error status, while notLoaded above has
  // none.
  st.qwen3_asr_variant.set("onnx-0.6b");
  st.hunyuan_variant.set("1.8b-4bit");
  st.model_status.set({state::ModelStatus::Type::Error, "boom"});
  EXPECT_EQ(said(call("qwen3_asr_loaded")), R"("onnx-0.6b")");
  EXPECT_EQ(said(call("hunyuan_mlx_loaded")), R"("1.8b-4bit")");
  EXPECT_EQ(said(call("get_model_status")), R"({"type":"error","message":"boom"})");
}
