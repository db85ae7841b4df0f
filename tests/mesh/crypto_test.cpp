// Noise, SPAKE2 and the signed roster against published vectors and
// Debian's independent Python implementations.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "mesh/mesh.h"
#include "mesh/noise.h"
#include "mesh/spake2.h"
#include "mesh/team.h"
#include "util/files.h"

using namespace mesh;

namespace {

// Fixes private keys, ephemeral keys and seeds so that handshakes and signatures give repeatable
// bytes, then compares these with a JSON vector, the output of a Python process or text written
// out in the test. Handshakes are stepped by hand: what one side writes the other must read before
// the next message, and split comes after the third. The roster tests mostly start from a signed
// roster, change it, and check whether it still verifies, with or without a new signature. The hex
// helpers don't check their input, so they need well-formed hex, and a key needs at least 64
// digits.
noise::Key key_of(const std::string& hex) {
  auto b = team::unhex(hex);
  noise::Key k{};
  std::memcpy(k.data(), b->data(), 32);
  return k;
}

std::string bytes(const std::string& hex) { return *team::unhex(hex); }

// Returns only what the command printed. A command that can't start or fails shows up as missing
// output, which the callers notice by the number of lines or by comparing the text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// A final newline adds no empty element: "a\nb\n" gives two lines, so the size is the number of
// lines printed.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(Noise, PublishedVectorByteForByte) {
  auto doc = util::parse_json(*util::read_file(PARLAVO_VECTORS "/noise_xx_25519_chachapoly_blake2s.json"));
  ASSERT_TRUE(doc);
  for (const auto& v : (*doc)["vectors"]) {
    // A vector for another cipher suite would fail in confusing ways further on, so the test stops
    // here.
    ASSERT_EQ(v["protocol_name"], noise::PROTOCOL);
    noise::Handshake i(true, key_of(v["init_static"]), bytes(v["init_prologue"]));
    noise::Handshake r(false, key_of(v["resp_static"]), bytes(v["resp_prologue"]));
    // Without this the ephemeral keys would be random and the ciphertexts could not match. It has
    // to come before the first message is written.
    i.set_ephemeral(key_of(v["init_ephemeral"]));
    r.set_ephemeral(key_of(v["resp_ephemeral"]));
    const auto& msgs = v["messages"];
    for (size_t n = 0; n < 3; ++n) {
      // The initiator writes messages 0 and 2, the responder message 1.
      auto& w = n % 2 == 0 ? i : r;
      auto& rd = n % 2 == 0 ? r : i;
      auto c = w.write_message(bytes(msgs[n]["payload"]));
      ASSERT_TRUE(c);
      EXPECT_EQ(team::hex(*c), msgs[n]["ciphertext"].get<std::string>()) << "handshake message " << n;
      auto p = rd.read_message(*c);
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, bytes(msgs[n]["payload"]));
    }
    EXPECT_EQ(team::hex({reinterpret_cast<const char*>(i.hash().data()), 32}), v["handshake_hash"].get<std::string>());
    // The initiator was never given this key: it learnt it from the responder's handshake message.
    EXPECT_EQ(*i.remote_static(), noise::public_key(key_of(v["resp_static"])));
    // Each side gets its sending cipher first and its receiving one second, so `is` pairs with
    // `rr` and `rs` with `ir`.
    auto [is, ir] = i.split();
    auto [rs, rr] = r.split();
    for (size_t n = 3; n < msgs.size(); ++n) {
      // Turns go on alternating after the handshake: the responder speaks first.
      auto& send = n % 2 == 0 ? is : rs;
      auto& recv = n % 2 == 0 ? rr : ir;
      // The empty first argument is the associated data. Each cipher counts its own messages, so
      // these have to be decrypted in the order they were encrypted.
      auto c = send.encrypt({}, bytes(msgs[n]["payload"]));
      EXPECT_EQ(team::hex(c), msgs[n]["ciphertext"].get<std::string>()) << "transport message " << n;
      EXPECT_EQ(*recv.decrypt({}, c), bytes(msgs[n]["payload"]));
    }
  }
}

TEST(Noise, SameBytesAsDissononceWithoutPrologue) {
  std::string si(64, '1'), ei(64, '2'), sr(64, '3'), er(64, '4');
  std::string req = R"({"kind":"hello"})", rep = R"({"ok":true})";
  // The script takes both sides' static and ephemeral keys and the two payloads, which are in
  // single quotes because their JSON contains double ones. It prints five lines: three handshake
  // messages, then the encrypted request and reply.
  auto py = lines(run("/usr/bin/python3 " PARLAVO_MESH_TESTS "/noise_peer.py " + si + " " + ei + " " + sr + " " + er +
                      " '" + req + "' '" + rep + "'"));
  ASSERT_EQ(py.size(), 5u);
  noise::Handshake i(true, key_of(si)), r(false, key_of(sr));
  i.set_ephemeral(key_of(ei));
  r.set_ephemeral(key_of(er));
  auto m1 = *i.write_message({});
  ASSERT_TRUE(r.read_message(m1));
  auto m2 = *r.write_message({});
  ASSERT_TRUE(i.read_message(m2));
  auto m3 = *i.write_message({});
  ASSERT_TRUE(r.read_message(m3));
  // With empty payloads the sizes follow from the pattern: 32 for an ephemeral key; 32 + 48 + 16 =
  // 96 for an ephemeral key, an encrypted static key with its tag and the empty payload's tag; 48
  // + 16 = 64 for the last.
  EXPECT_EQ(m1.size(), 32u);
  EXPECT_EQ(m2.size(), 96u);
  EXPECT_EQ(m3.size(), 64u);
  auto [is, ir] = i.split();
  auto [rs, rr] = r.split();
  EXPECT_EQ(team::hex(m1), py[0]);
  EXPECT_EQ(team::hex(m2), py[1]);
  EXPECT_EQ(team::hex(m3), py[2]);
  auto c = is.encrypt({}, req);
  EXPECT_EQ(team::hex(c), py[3]);
  EXPECT_EQ(*rr.decrypt({}, c), req);
  EXPECT_EQ(team::hex(rs.encrypt({}, rep)), py[4]);
}

TEST(Noise, TamperedAndReplayedMessagesFail) {
  noise::Handshake i(true, noise::generate_private()), r(false, noise::generate_private());
  ASSERT_TRUE(r.read_message(*i.write_message({})));
  auto m2 = *r.write_message({});
  std::string bad = m2;
  // Byte 40 lies after the 32-byte ephemeral key, inside the encrypted static key, so the tag no
  // longer fits.
  bad[40] ^= 1;
  EXPECT_FALSE(i.read_message(bad));
  // A fresh pair, because the first handshake stopped at the altered message and can't be split.
  noise::Handshake i2(true, noise::generate_private()), r2(false, noise::generate_private());
  ASSERT_TRUE(r2.read_message(*i2.write_message({})));
  ASSERT_TRUE(i2.read_message(*r2.write_message({})));
  ASSERT_TRUE(r2.read_message(*i2.write_message({})));
  auto [s, _] = i2.split();
  auto [__, rv] = r2.split();
  auto c = s.encrypt({}, "x");
  EXPECT_TRUE(rv.decrypt({}, c));
  EXPECT_FALSE(rv.decrypt({}, c)) << "a replayed message must not decrypt under the next nonce";
}

// Our side against python-spake2's, both roles; wrong codes give different keys.
TEST(Spake2, InteroperatesWithPythonSpake2) {
  struct Case {
    bool we_are_a;
    std::string ours, theirs;
    bool same;
  } cases[] = {{true, "000042", "000042", true}, {false, "123456", "123456", true}, {true, "123456", "123457", false}};
  for (const auto& c : cases) {
    std::string fifo = (std::filesystem::temp_directory_path() / ("spake-" + std::to_string(::getpid()))).string();
    spake2::Side me(c.we_are_a, c.ours, "pvjoiner", "pvshower", {});
    // Feed our message on stdin; the script prints its message, then its key.
    std::string cmd = "echo " + team::hex(me.message()) + " | /usr/bin/python3 " PARLAVO_MESH_TESTS "/spake2_peer.py " +
                      (c.we_are_a ? "B " : "A ") + c.theirs;
    auto out = lines(run(cmd));
    ASSERT_EQ(out.size(), 2u);
    auto key = me.finish(bytes(out[0]));
    // A wrong code doesn't make finish fail. It only leaves the two sides with different keys, so
    // the keys have to be compared or proved before they are relied on.
    ASSERT_TRUE(key);
    // Compares whether the keys match with whether they should, so the row with 123456 against
    // 123457 passes only if they differ.
    EXPECT_EQ(team::hex({reinterpret_cast<const char*>(key->data()), 32}) == out[1], c.same) << c.ours << " " << c.theirs;
  }
}

TEST(Spake2, RefusesWrongSideShortAndSmallOrderMessages) {
  spake2::Side a(true, "111111", "pvjoiner", "pvshower", {});
  spake2::Side a2(true, "111111", "pvjoiner", "pvshower", {});
  spake2::Side b(false, "111111", "pvjoiner", "pvshower", {});
  // The first byte of a message names its side. Both of these say A, and A accepts only a message
  // from B.
  EXPECT_FALSE(a.finish(a2.message()));                   // same side
  EXPECT_FALSE(a.finish(b.message().substr(0, 32)));     // short
  // Has the right side byte and the full 33 bytes, so only the check of the point itself can
  // refuse it.
  std::string identity = "B" + std::string(1, '\x01') + std::string(31, '\0');  // the neutral point
  EXPECT_FALSE(a.finish(identity));
  // The refusals above don't use the side up: `a` can still finish with a good message, and both
  // ends get the same key.
  EXPECT_EQ(a.finish(b.message()).value(), b.finish(a.message()).value());
}

TEST(Spake2, InjectedRandomnessIsDeterministic) {
  // Fills each request for random bytes with 7, so two sides with the same code and role produce
  // the same message.
  auto fixed = [](uint8_t* p, size_t n) { std::memset(p, 7, n); };
  spake2::Side x(true, "222222", "pvjoiner", "pvshower", fixed), y(true, "222222", "pvjoiner", "pvshower", fixed);
  EXPECT_EQ(x.message(), y.message());
  // One byte for the side and 32 for the point.
  EXPECT_EQ(x.message().size(), 33u);
  EXPECT_EQ(x.message()[0], 'A');
}

// ---- roster ----

namespace {

// The same fill gives the same key on every run, which lets a team id and a signature be written
// out as constants.
team::Key fixed_key(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return team::Key::from_seed(seed);
}

team::Roster sample(const team::Key& k) {
  team::Roster r;
  // A quote, a backslash, a tab, letters outside ASCII and a control byte, so that each kind of
  // escaping shows in the signed bytes. `team` isn't set here: signing fills it in from the key.
  r.name = "Team \"Ann\" \\ tab\there / Việt\x01";
  r.version = 1700000000;
  std::string a(64, 'a'), b(64, 'b');
  r.admins = {a};
  r.members = {{a, "Ann", "Sales", 1700000000}, {b, "Bao", "Ops", 1700000001}};
  r.sign(k);
  return r;
}

}  // namespace

// Frozen too: revocations and moves (a mover named or not) are signed, what
// was learnt from other copies is not, and bytes that are not UTF-8 are
// signed as they are.
TEST(Roster, SignedBytesOfMovesAndRevocations) {
  team::Roster r;
  r.team = "t2";
  r.name = "bad \xff byte";
  r.version = 3;
  r.admins = {"a1"};
  r.revoked = {{"m3", 12, "s3"}};
  // The first move has no mover and rank 0, and both fields are left out of the signed bytes. The
  // second has "a1" and 2, which appear as `by` and `rank`.
  r.moves = {{"t0", "t1", "a0", 5, "mv0", "", 0}, {"t1", "t2", "a3", 6, "mv1", "a1", 2}};
  // Set only to show that they don't appear: `carried` and `lifted` are missing from the expected
  // text below.
  r.carried = {{"m4", 13, "s4"}};
  r.lifted = {{"m5", "s5", "l5"}};
  r.sig = "old";
  // A fixed prefix and a zero byte come before the JSON. The zero is added as a char because a
  // string built from a literal would end at it. `sig` is written as empty although it holds
  // "old", since a signature can't cover itself.
  EXPECT_EQ(r.body(), std::string("parlavo-rt") + '\0' +
                          R"({"team":"t2","name":"bad )" "\xff" R"( byte","version":3,"admins":["a1"],"members":[],)"
                          R"("revoked":[{"id":"m3","at":12,"sig":"s3"}],)"
                          R"("moves":[{"from":"t0","to":"t1","id":"a0","at":5,"sig":"mv0"},)"
                          R"({"from":"t1","to":"t2","id":"a3","at":6,"sig":"mv1","by":"a1","rank":2}],"sig":""})");
}

// Frozen: a change here breaks every team that already exists.
TEST(Roster, SignedBytesAndSignatureAreFrozen) {
  auto k = fixed_key(9);
  auto r = sample(k);
  // `revoked` is written even when empty, while `moves` is absent when there are none. The
  // backslash sequences are in raw strings, so they stand for the escaped text itself and not for
  // the characters.
  std::string expected = std::string("parlavo-rt") + '\0' + R"({"team":")" + k.team_id() +
                         R"(","name":"Team \"Ann\" \\ tab\there / Việt\u0001","version":1700000000,"admins":[")" +
                         std::string(64, 'a') + R"("],"members":[{"id":")" + std::string(64, 'a') +
                         R"(","name":"Ann","dept":"Sales","added":1700000000},{"id":")" + std::string(64, 'b') +
                         R"(","name":"Bao","dept":"Ops","added":1700000001}],"revoked":[],"sig":""})";
  EXPECT_EQ(r.body(), expected);
  // The expected body above takes the id from the key, so only this constant would show a change
  // in how ids are derived.
  EXPECT_EQ(k.team_id(), "fd1724385aa0c75b64fb78cd602fa1d991fdebf76b13c58ed702eac835e9f618");
  EXPECT_EQ(r.sig,
            "800a57adb88c29e71d738570262f50da50bfe28b566311e9c278b16cf5c8b0e77bc6576df87a1fc54c781a7950ab360e60a0dd05c593bbf49841ea9432e74406");
  EXPECT_TRUE(r.verify());
  auto again = r;
  // Signing a roster that already has a signature gives the same one again, because the body
  // leaves the old one out.
  again.sign(k);
  EXPECT_EQ(again.sig, r.sig);
}

TEST(Roster, TamperTable) {
  auto k = fixed_key(9);
  auto base = sample(k);
  std::string a(64, 'a'), b(64, 'b');
  // Each change is made to a fresh copy and not signed again. Sizes are in hex digits, two to a
  // byte: 126 digits are a 63-byte signature and 62 digits a 31-byte team id.
  std::vector<std::pair<const char*, std::function<void(team::Roster&)>>> cases = {
      {"name", [](team::Roster& r) { r.name[0] = 't'; }},
      {"dept", [](team::Roster& r) { r.members[1].dept = "Opz"; }},
      {"version", [](team::Roster& r) { r.version++; }},
      {"member order", [](team::Roster& r) { std::swap(r.members[0], r.members[1]); }},
      {"odd sig", [](team::Roster& r) { r.sig.pop_back(); }},
      {"63-byte sig", [](team::Roster& r) { r.sig.resize(126); }},
      {"31-byte team", [](team::Roster& r) { r.team.resize(62); }},
      {"no admins", [](team::Roster& r) { r.admins.clear(); }},
      {"admin not member", [](team::Roster& r) { r.admins = {std::string(64, 'c')}; }},
      {"admin revoked", [&](team::Roster& r) { r.revoked.push_back(team::Revoked::make(k, a, 5)); }},
      {"other key", [](team::Roster& r) { r.team = fixed_key(8).team_id(); }},
      {"small-order key", [](team::Roster& r) { r.team = "01" + std::string(62, '0'); }},
  };
  for (auto& [what, change] : cases) {
    auto r = base;
    change(r);
    EXPECT_FALSE(r.verify()) << what;
  }
  // Re-signed after a change it verifies again; so does a copy read back from JSON in any key order.
  auto r = base;
  r.revoked.push_back(team::Revoked::make(k, b, 5));
  r.sign(k);
  EXPECT_TRUE(r.verify());
  auto j = team::to_json(r);
  util::Json reordered;
  for (auto it = j.rbegin(); it != j.rend(); ++it) reordered[it.key()] = it.value();
  // A key the reader doesn't know is ignored. The signed bytes are rebuilt from the fields in
  // their fixed order, so neither it nor the order of the received text matters.
  reordered["extra"] = 1;
  auto back = team::Roster::from_json(*util::parse_json(reordered.dump(4)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->verify());
  EXPECT_EQ(*back, r);
}

TEST(Roster, MembersLimitRevocationsAndReading) {
  auto k = fixed_key(3);
  team::Roster r;
  // 200 members still verify; the 201st, added below, makes the roster invalid. The number padded
  // to 64 hex digits gives each member its own id.
  for (int i = 0; i < 200; ++i) r.members.push_back({fmt::format("{:064x}", i), "", "", 0});
  r.admins = {r.members[0].id};
  r.sign(k);
  EXPECT_TRUE(r.verify());
  r.members.push_back({fmt::format("{:064x}", 999), "", "", 0});
  // Signed again after the change, so the refusal comes from the number of members and not from an
  // outdated signature.
  r.sign(k);
  EXPECT_FALSE(r.verify());

  auto rec = team::Revoked::make(k, std::string(64, 'e'), 77);
  // A revocation carries its own signature over the id and the time, made with the team's key. It
  // therefore fails under another team's id and after a change to either field.
  EXPECT_TRUE(rec.verify(k.team_id()));
  EXPECT_FALSE(rec.verify(fixed_key(4).team_id()));
  auto moved = rec;
  moved.at = 78;
  EXPECT_FALSE(moved.verify(k.team_id()));
  moved = rec;
  moved.id = std::string(64, 'f');
  EXPECT_FALSE(moved.verify(k.team_id()));

  team::Roster m;
  m.members = {{std::string(64, '1'), "", "", 0}};
  m.revoked = {{std::string(64, '1'), 1, ""}};
  m.admins = {std::string(64, '1')};
  // A revocation wins over the lists: an id that is still among the members and admins is neither
  // found nor an admin once it is revoked.
  EXPECT_EQ(m.member(std::string(64, '1')), nullptr);
  EXPECT_FALSE(m.is_admin(std::string(64, '1')));

  // Missing fields are accepted when reading, so the empty object gives a roster, but one that
  // doesn't verify. A field of the wrong type, as below, fails already at reading.
  auto empty = team::Roster::from_json(util::Json::object());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->verify());
  auto wrong = team::Roster::from_json(util::Json{{"version", "x"}});
  EXPECT_FALSE(wrong);
  EXPECT_FALSE(team::Roster::from_json(util::Json(5)));
  EXPECT_EQ(team::Roster::from_json(util::Json(5)).error(), "invalid type: integer `5`, expected struct Roster");
}

TEST(Mac, ProofBytesAndHex) {
  std::array<uint8_t, 32> key{};
  key.fill(1);
  // HMAC-SHA256 over "join\0id\0\0\0", by Python's hmac module.
  std::string py = run("/usr/bin/python3 -c \"import hmac,hashlib;print(hmac.new(bytes([1]*32), b'join\\0id\\0\\0\\0', hashlib.sha256).hexdigest())\"");
  // Every part is followed by a zero byte, the last one too: four parts, two of them empty, give
  // the four zeros in the Python text. The added newline matches the one print leaves in the
  // output.
  EXPECT_EQ(mac(key, {"join", "id", "", ""}) + "\n", py);
  // One empty part fewer means one zero byte fewer, so leaving a field out can't be mistaken for
  // sending it empty.
  EXPECT_NE(mac(key, {"join", "id", "", ""}), mac(key, {"join", "id", ""}));
}
