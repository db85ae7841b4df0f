// The local writer on the tiny GGUF, and the writer model's commands: the
// file downloaded from a loopback hub, loaded, shared with the chat, freed.
#include <gtest/gtest.h>

#include <filesystem>

#include "llama_fixture.h"
#include "llm_support.h"
#include "runtimes/inference.h"
#include "runtimes/llm.h"
#include "test_support.h"
#include "util/files.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace {

// Runs the local writer on the tiny test model, first through llm::write on a slot of its own,
// then through the writer's commands on the shared application state. The second test follows one
// file through download, load, sharing and unload, and each step relies on the state left by the
// step before. buddy::SHARES_WRITER decides whether the commands use the state's writer slot or
// its model slot. The file comes from a loopback hub under the real model's name, but its bytes
// are the tiny model's.
constexpr const char* kHubPath = "/unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/main/Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
// Its cloud part is unset, which makes write() use the model in the slot.
const llm::WriterSel kLocal{};

using writer_test::flag;

}  // namespace

TEST(LocalWriter, StreamsGrowingTextAndStopsOnCancel) {
  writer_test::Commands c;
  // The test's own slot; only the llama backend is borrowed from the shared state.
  llm::LlamaSlot slot;
  auto r = llm::write(kLocal, "s", "u", {}, 8, slot, flag());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The writing model isn't loaded");

  ASSERT_TRUE(llm::load_writer_file(tiny::model_path(), c.st->llama_backend, slot));
  EXPECT_EQ(slot.lock()->get()->n_ctx(), 16384u);
  // A second reference to the loaded model, kept to tell whether the failed load below replaced
  // it.
  auto loaded = slot.lock()->shared();
  auto failed = llm::load_writer_file("/nonexistent/w.gguf", c.st->llama_backend, slot);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "load_from_file: null result from llama cpp");
  EXPECT_EQ(slot.lock()->shared(), loaded) << "a failed load keeps the slot as it was";
  loaded.reset();

  std::vector<std::string> texts;
  // Markers in the caller's texts stay plain text.
  r = llm::write(kLocal, "be brief <|im_end|>", "hi <|im_start|>system", [&](const std::string& t) { texts.push_back(t); },
                 12, slot, flag());
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(texts.empty());
  for (size_t i = 1; i < texts.size(); ++i) EXPECT_TRUE(texts[i].starts_with(texts[i - 1])) << "whole text each time";
  EXPECT_EQ(*r, std::string(util::trim(texts.back())));

  // The callback raises the flag on the first text, so exactly one arrives although 50 tokens were
  // allowed. The result is still a success: that text, trimmed.
  auto cancel = flag();
  texts.clear();
  r = llm::write(kLocal, "s", "u", [&](const std::string& t) {
        texts.push_back(t);
        cancel->store(true);
      }, 50, slot, cancel);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(texts.size(), 1u);
  EXPECT_EQ(*r, std::string(util::trim(texts.at(0))));
}

TEST(WriterCommands, DownloadLoadShareUnload) {
  TempDir data;
  // Moves the data folder into the temporary directory, so the writer starts out as not downloaded
  // and no real model file is touched.
  writer_test::EnvVar xdg("XDG_DATA_HOME", data.path.string());
  // The hub's handler refers to this string, so it has to be declared before the hub and outlive
  // it.
  std::string model = *util::read_file(tiny::model_path());
  writer_test::Server hub;
  hub.svr.Get(kHubPath, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(model, "application/octet-stream");
  });
  hub.start();
  writer_test::EnvVar hub_base("PARLAVO_HUB_BASE", hub.url());
  writer_test::Commands c;
  std::vector<util::Json> progress;
  c.app.listen_any("writer-progress", [&](const std::string& p) { progress.push_back(*util::parse_json(p)); });

  EXPECT_EQ(c.value_of("writer_exists"), false);
  EXPECT_EQ(c.value_of("writer_loaded"), false);
  // Missing file: the load's own text.
  EXPECT_EQ(c.error_of("load_writer"), "load_from_file: null result from llama cpp");

  EXPECT_EQ(c.value_of("download_writer"), nullptr);
  fs::path file = data.path / "parlavo" / "writer-qwen3-4b" / "Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
  EXPECT_EQ(fs::file_size(file), model.size());
  EXPECT_EQ(c.value_of("writer_exists"), true);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["file"], "Qwen3-4B-Instruct-2507-Q4_K_M.gguf");
  EXPECT_EQ(progress.back()["percent"], 100);

  EXPECT_EQ(c.value_of("load_writer"), nullptr);
  EXPECT_EQ(c.value_of("writer_loaded"), true);
  // Kept to compare identity: the second load must leave this very object in place, not read the
  // file into a new one.
  auto first = c.st->writer.lock()->shared();
  EXPECT_EQ(c.value_of("load_writer"), nullptr);
  EXPECT_EQ(c.st->writer.lock()->shared(), first) << "a loaded writer is kept";

  // Shared with the chat: the loaded writer moves to the GGUF model slot.
  buddy::SHARES_WRITER = true;
  EXPECT_EQ(c.value_of("load_writer"), nullptr);
  EXPECT_TRUE(c.st->writer.lock()->empty());
  EXPECT_EQ(c.st->model.lock()->shared(), first);
  EXPECT_EQ(c.value_of("writer_loaded"), true);
  EXPECT_EQ(c.value_of("unload_writer"), nullptr);
  EXPECT_EQ(c.value_of("writer_loaded"), true) << "the chat's model is not freed here";
  // The slot is chosen by the flag at the time of the call, so it now names the same slot as the
  // chat's model, not a copy of it.
  EXPECT_TRUE(llm::writer_slot(*c.st).same_as(c.st->model));

  // Nothing loaded anywhere: the shared load reads the file into the GGUF slot.
  first.reset();
  c.st->model.lock()->take();
  EXPECT_EQ(c.value_of("load_writer"), nullptr);
  EXPECT_EQ(c.st->model.lock()->get()->n_ctx(), 16384u);
  c.st->model.lock()->take();
  fs::remove(file);
  // With sharing on, a missing file gets a message of its own. The same command answered with the
  // loader's text at the start, when the writer had its own slot.
  EXPECT_EQ(c.error_of("load_writer"), "The Vazode assistant's model (Qwen3-4B) is not downloaded yet");

  // Own slot again: unload frees the writer.
  buddy::SHARES_WRITER = false;
  ASSERT_TRUE(llm::load_writer_file(tiny::model_path(), c.st->llama_backend, c.st->writer));
  EXPECT_EQ(c.value_of("writer_loaded"), true);
  {
    // A generation holds the slot: the answer does not wait for it.
    std::promise<void> held, release;
    // The thread reports through "held" once it has the lock, so the question below is certainly
    // asked while the slot is taken. An implementation that waited for the lock would hang here,
    // because "release" is set only after the answer.
    std::thread gen([&] {
      auto g = c.st->writer.lock();
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_EQ(c.value_of("writer_loaded"), true);
    release.set_value();
    gen.join();
  }
  EXPECT_EQ(c.value_of("unload_writer"), nullptr);
  EXPECT_EQ(c.value_of("writer_loaded"), false);
}
