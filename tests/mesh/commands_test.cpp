// The mesh and firewall commands through a real dispatcher, before and after
// a node is installed; the firewall layer against fake tools on a temporary PATH.
#include "mesh/commands.h"

#include <sys/stat.h>

#include <fstream>

#include "dispatch_support.h"
#include "mesh/firewall.h"
#include "mesh_support.h"
#include "util/files.h"

using namespace mesh_test;

namespace {

// Runs the mesh commands by name through a dispatcher and checks the JSON or error text that comes
// back, then runs the firewall functions against shell scripts that stand in for the system's
// tools. The command tests share the process's installed node, which stays once it is set, so the
// test without a node has to run before the one that installs it. The firewall tests share only
// PATH, which a FakeTools object replaces and later restores. Its scripts keep their state as
// files in its folder and log their calls, so a test can check both the answer and what was run.
struct Commands {
  host::AppHandle app;
  dispatch::Dispatcher d;
  Commands() {
    static auto st = std::make_shared<state::AppState>();
    app.manage(st);
    mesh::register_commands(d);
  }
  // Success gives the command's JSON and failure a string that begins with "error: ", so one
  // EXPECT_EQ can check either. A command with nothing to return compares equal to nullptr, JSON's
  // null.
  Json call(const std::string& name, const Json& args = Json::object()) {
    return json_or_error(dispatch_answer(d, app, name, args));
  }
};

// Name and argument text. The arguments are well formed, so that the missing node is what gets
// refused and not the arguments. A newly registered command is covered only once it is listed
// here.
const char* const MESH_COMMANDS[][2] = {
    {"mesh_status", "{}"},
    {"mesh_set_enabled", R"({"on":false})"},
    {"mesh_set_profile", R"({"profile":{"name":"A"}})"},
    {"mesh_pair_offer", "{}"},
    {"mesh_pair_cancel", "{}"},
    {"mesh_pair_join", R"({"peer":"x","code":"1"})"},
    {"mesh_probe", "{}"},
    {"mesh_remove_peer", R"({"id":"x"})"},
    {"mesh_send", R"({"peer":"x","text":"t"})"},
    {"mesh_requests", "{}"},
    {"mesh_answer", R"({"id":"x","state":"done","note":""})"},
    {"mesh_team_create", R"({"name":"t"})"},
    {"mesh_team_leave", "{}"},
    {"mesh_team_make_admin", R"({"id":"x"})"},
};

// A folder of fake tools put first on PATH; each logs its arguments.
struct FakeTools {
  TempDir dir;
  // Saved before the constructor's body replaces PATH. getenv gives null for an unset variable,
  // and a std::string can't be built from null, hence the empty string.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  void tool(const std::string& name, const std::string& body) {
    auto p = dir.path / name;
    // The temporary stream closes at the end of this statement, so the whole script is on disk
    // before anything runs it. The script's exit status is that of `body`.
    std::ofstream(p) << "#!/bin/sh\necho \"$0 $*\" >> " << (dir.path / "log").string() << "\n" << body;
    ::chmod(p.c_str(), 0755);
  }
  // The fakes come first and so win over real tools of the same name. The system folders stay
  // because the scripts call cat and touch.
  FakeTools() { ::setenv("PATH", (dir.path.string() + ":/usr/bin:/bin").c_str(), 1); }
  ~FakeTools() { ::setenv("PATH", old_path.c_str(), 1); }
  // An empty string means that no fake tool has run yet: the first call creates the log.
  std::string log() { return util::read_file(dir.path / "log").value_or(""); }
};

}  // namespace

// First in this file: a process starts without a node.
TEST(MeshCommands, EveryCommandWithoutANode) {
  Commands c;
  for (const auto& [name, args] : MESH_COMMANDS)
    EXPECT_EQ(c.call(name, *util::parse_json(args)), "error: The mesh isn't available") << name;
  // These are plain functions, not commands, so a missing node shows as an empty answer and not as
  // an error.
  EXPECT_TRUE(mesh::cmd::peers().empty());
  EXPECT_EQ(mesh::cmd::requests_note("any request?", "request_status"), "");
  TempDir data;
  ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
  // Unlike the commands in the table, this one answers without a node. Only the type is checked,
  // since the content depends on the machine's own firewall.
  EXPECT_TRUE(c.call("firewall_status").is_object());
}

TEST(MeshCommands, EveryCommandWithANode) {
  Commands c;
  TestNode a("Ann"), b("Bao");
  mesh::cmd::install(*a.node);
  mesh::cmd::install(*b.node);  // a second install keeps the first node
  // The id shows whose node the commands speak for: Ann's. Bao's is driven directly through `b`.
  EXPECT_EQ(c.call("mesh_status")["id"], a->id());
  auto st = c.call("mesh_set_profile", Json{{"profile", {{"name", " Ann "}, {"dept", "Sales"}}}});
  EXPECT_EQ(st["profile"], (Json{{"name", "Ann"}, {"dept", "Sales"}}));
  EXPECT_EQ(c.call("mesh_set_profile", Json{{"profile", {{"name", 5}}}}),
            "error: invalid args `profile` for command `mesh_set_profile`: invalid type: integer `5`, expected a string");
  // The offer is a pair in C++, its first half the code, and an array in JSON. The status repeats
  // it until it is cancelled, then shows null.
  auto offer = c.call("mesh_pair_offer");
  ASSERT_TRUE(offer.is_array());
  EXPECT_EQ(c.call("mesh_status")["offer"], offer);
  EXPECT_EQ(c.call("mesh_pair_cancel"), nullptr);
  EXPECT_EQ(c.call("mesh_status")["offer"], nullptr);
  // Bao's node is running, but the test's discovery reports nothing by itself, so Ann hasn't seen
  // it yet. The same join works below once see_each_other has run.
  EXPECT_EQ(c.call("mesh_pair_join", Json{{"peer", b->id()}, {"code", "1"}}), "error: not on the network right now");

  see_each_other(a, b);
  auto code = b->offer_pairing()->first;
  auto peer = c.call("mesh_pair_join", Json{{"peer", b->id()}, {"code", code}});
  EXPECT_EQ(peer["id"], b->id());
  st = c.call("mesh_status");
  ASSERT_EQ(st["peers"].size(), 1u);
  EXPECT_EQ(st["peers"][0]["online"], true);
  // The join that has just succeeded isn't counted: the link figures still start at zero.
  EXPECT_EQ(st["peers"][0]["link"], (Json{{"outOk", 0}, {"outFail", 0}, {"failKind", ""}, {"error", ""}, {"inOk", 0}}));
  // Bao was seen on the network too, but a paired machine is listed under peers and not under
  // nearby.
  EXPECT_TRUE(st["nearby"].empty());
  // Off: commands still work, the assistant's views are empty.
  EXPECT_EQ(c.call("mesh_set_enabled", Json{{"on", false}})["running"], false);
  auto req = c.call("mesh_send", Json{{"peer", b->id()}, {"text", "check the report"}});
  EXPECT_EQ(req["state"], "queued");
  EXPECT_TRUE(mesh::cmd::peers().empty());
  EXPECT_EQ(mesh::cmd::requests_note("did they reply?", ""), "");
  EXPECT_EQ(c.call("mesh_set_enabled", Json{{"on", true}})["running"], true);
  ASSERT_EQ(mesh::cmd::peers().size(), 1u);
  // Announced again after the switch off and on, so that the queued request has an address to go
  // to whatever the stop forgot.
  see_each_other(a, b);
  EXPECT_EQ(c.call("mesh_probe"), nullptr);
  // Delivery runs in the background, so the state is polled. Only one request exists, so index 0
  // is the one queued while the mesh was off.
  EXPECT_TRUE(eventually([&] { return c.call("mesh_requests")[0]["state"] == "sent"; }));
  EXPECT_EQ(c.call("mesh_answer", Json{{"id", "x"}, {"state", "done"}, {"note", ""}}), "error: No such request");

  // The note for the assistant.
  struct Note {
    // An intent of "request_status" brings the note for any text. Otherwise the text decides:
    // "tell Bao thanks" names the peer and gets a note even under another intent, while "ask
    // sales" names only Ann's own department and gets none. A lone "a" doesn't count as naming
    // Bao.
    const char* text;
    const char* intent;
    bool wanted;
  } notes[] = {{"anything", "request_status", true}, {"did bao reply?", "", true}, {"hello there", "", false},
               {"ask sales", "remember_fact", false}, {"tell Bao thanks", "remember_fact", true},
               {"a", "remember_fact", false},           {"ở phòng", "", false}};
  for (const auto& n : notes) {
    auto note = mesh::cmd::requests_note(n.text, n.intent);
    EXPECT_EQ(!note.empty(), n.wanted) << n.text << " / " << n.intent;
    if (!note.empty())
      EXPECT_TRUE(note.starts_with("Requests passed between departments (newest first) — about these, answer only from "
                                   "this list, never guess whether someone replied:\n- "))
          << note;
  }

  // Removing an id that nobody has is answered like a success; making the same id an admin, below,
  // is an error.
  EXPECT_EQ(c.call("mesh_remove_peer", Json{{"id", std::string(64, '4')}}), nullptr);
  st = c.call("mesh_team_create", Json{{"name", "Crew"}});
  EXPECT_EQ(st["team"]["name"], "Crew");
  EXPECT_EQ(c.call("mesh_team_make_admin", Json{{"id", std::string(64, '4')}}),
            "error: That machine has to be on the network");
  EXPECT_EQ(c.call("mesh_remove_peer", Json{{"id", a->id()}}),
            "error: You can't remove your own machine; leave the team instead");
  EXPECT_EQ(c.call("mesh_team_leave"), "error: You're the team's only admin: make someone else admin first");
}

TEST(Firewall, UfwRuleOpenedThroughPkexec) {
  FakeTools t;
  auto rules = (t.dir.path / "rules").string();
  // `allow` appends a line such as "47900/tcp ALLOW Anywhere" to the rules file and `status`
  // prints that file, so a rule shows up only after it was really added. Before the first one the
  // file is missing, hence the silenced cat.
  t.tool("ufw", "if [ \"$1\" = status ]; then echo 'Status: active'; echo; cat " + rules +
                    " 2>/dev/null; exit 0; fi\nif [ \"$1\" = allow ]; then echo \"$2 ALLOW Anywhere\" >> " + rules +
                    "; fi\n");
  // While the file `deny` exists this exits with 126, pkexec's status for a dismissed prompt.
  // Otherwise it becomes the command it was given, here the fake ufw.
  t.tool("pkexec", "[ -f " + (t.dir.path / "deny").string() + " ] && exit 126\nexec \"$@\"\n");
  auto s = firewall::status(47900);
  EXPECT_EQ(s.kind, "ufw");
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(s.opened);
  EXPECT_TRUE(s.canOpen);
  EXPECT_EQ(s.command, "sudo ufw allow 47900/tcp");

  TempDir mesh_dir;
  std::ofstream(t.dir.path / "deny") << "";
  EXPECT_EQ(firewall::open(mesh_dir.path, 47900).error(), "cancelled");
  // The marker file must not be left behind by a refused prompt, only by a port that was opened.
  EXPECT_FALSE(std::filesystem::exists(mesh_dir.path / "firewall-opened"));
  std::filesystem::remove(t.dir.path / "deny");
  auto opened = firewall::open(mesh_dir.path, 47900);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->opened);
  EXPECT_EQ(*util::read_file(mesh_dir.path / "firewall-opened"), "47900");  // the port actually opened
  EXPECT_NE(t.log().find("pkexec ufw allow 47900/tcp"), std::string::npos) << t.log();
  // Already open: no prompt.
  auto before = t.log();
  ASSERT_TRUE(firewall::open(mesh_dir.path, 47900));
  // The log only grows, so searching from its old length looks at the new calls alone.
  EXPECT_EQ(t.log().find("pkexec", before.size()), std::string::npos);
}

TEST(Firewall, FirewalldAndNone) {
  {
    FakeTools t;
    auto open_flag = (t.dir.path / "open").string();
    // The port counts as open once the flag file exists, and `--permanent` creates it. `--reload`
    // matches no case, so it does nothing and succeeds.
    t.tool("firewall-cmd",
           "case \"$1\" in --state) echo running;; --query-port=*) [ -f " + open_flag +
               " ] && { echo yes; exit 0; }; echo no; exit 1;; --permanent) touch " + open_flag + ";; esac\n");
    t.tool("pkexec", "exec \"$@\"\n");
    auto s = firewall::status(47821);
    EXPECT_EQ(s.kind, "firewalld");
    EXPECT_TRUE(s.active);
    EXPECT_FALSE(s.opened);
    EXPECT_EQ(s.command, "sudo firewall-cmd --permanent --add-port=47821/tcp && sudo firewall-cmd --reload");
    TempDir mesh_dir;
    auto o = firewall::open(mesh_dir.path, 47821);
    ASSERT_TRUE(o) << o.error();
    EXPECT_TRUE(o->opened);
    EXPECT_NE(t.log().find("pkexec firewall-cmd --permanent --add-port=47821/tcp"), std::string::npos);
    // The fake opens the port at `--permanent` already, so only the log can show that the reload
    // was run. A real firewalld applies a permanent rule only after it.
    EXPECT_NE(t.log().find("pkexec firewall-cmd --reload"), std::string::npos);
  }
  {
    FakeTools t;
    ::setenv("PATH", t.dir.path.c_str(), 1);  // nothing on it
    auto s = firewall::status(47821);
    EXPECT_EQ(s.kind, "none");
    EXPECT_FALSE(s.active);
    // With no tool found the port is reported as opened, although no firewall is active.
    EXPECT_TRUE(s.opened);
  }
}

// Without ufw or firewalld the answer still says what to do, by hand.
TEST(Firewall, NoToolSaysWhichPortToOpen) {
  struct Case {
    std::vector<std::string> tools;
    std::string note, command;
  };
  std::vector<Case> cases = {
      {{}, "No firewall tool (ufw or firewalld) was found. If this computer has a firewall, let TCP port 47900 in.", ""},
      {{"nft"},
       "No ufw or firewalld was found, but nftables is installed. If its rules keep connections out, let TCP port "
       "47900 in.",
       "sudo nft add rule inet filter input tcp dport 47900 accept"},
      {{"iptables"},
       "No ufw or firewalld was found, but iptables is installed. If its rules keep connections out, let TCP port "
       "47900 in.",
       "sudo iptables -I INPUT -p tcp --dport 47900 -j ACCEPT"},
      {{"nft", "iptables"},
       "No ufw or firewalld was found, but nftables and iptables are installed. If their rules keep connections out, "
       "let TCP port 47900 in.",
       "sudo nft add rule inet filter input tcp dport 47900 accept"},
  };
  for (const auto& c : cases) {
    FakeTools t;
    ::setenv("PATH", t.dir.path.c_str(), 1);
    // Being found on PATH is enough to be named in the note. The script would still log a call
    // with this bare PATH, as it needs only /bin/sh and the shell's own echo.
    for (const auto& tool : c.tools) t.tool(tool, "exit 1\n");
    TempDir mesh_dir;
    auto o = firewall::open(mesh_dir.path, 47900);
    ASSERT_TRUE(o) << o.error();
    auto j = firewall::to_json(*o);
    EXPECT_EQ(j["kind"], "none");
    EXPECT_EQ(j["note"], c.note);
    EXPECT_EQ(j["command"], c.command);
    EXPECT_EQ(j["port"], 47900);
    EXPECT_EQ(t.log(), "");  // nothing was run
  }
}
