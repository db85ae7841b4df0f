// Sessions: dialling a discovered machine, the Noise exchange of one request
// and one reply, the trust rule, link statistics and the listener's side.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "mesh/frames.h"
#include "mesh/inner.h"
#include "util/log.h"

namespace mesh {

namespace {

// A machine's id is the hex of its Noise static key, so the handshake itself proves it. Without a
// key the result is empty, which equals no id made from a key.
std::string id_of(const std::optional<noise::Key>& k) {
  if (!k) return {};
  return team::hex({reinterpret_cast<const char*>(k->data()), k->size()});
}

// The 16 bytes are the cipher's authentication tag. The size is checked before encrypting, so a
// refused text uses up no nonce; a text of exactly MAX_FRAME - 16 bytes still fits.
Result<std::string> send_encrypted(int fd, noise::CipherState& cs, const std::string& text, const Deadline& dl) {
  if (text.size() + 16 > MAX_FRAME) return Err("message too large");
  auto c = cs.encrypt({}, text);
  TRY_STATUS(write_frame(fd, c, dl));
  return c;
}

}  // namespace

std::string wire_text(const Json& v) {
  // Round-trip through the sorted-key JSON type; invalid UTF-8 was already replaced.
  return nlohmann::json::parse(util::dump_json(v)).dump();
}

// Addresses and port are copied under nearby_mu and dialled after its release, so a slow machine
// does not hold up other users of the map. The first address that connects wins; if none does, the
// last one's error is returned.
Result<int> Node::connect(const std::string& id) {
  std::vector<uint32_t> addrs;
  uint16_t port;
  {
    std::lock_guard l(in_->nearby_mu);
    auto it = in_->nearby.find(id);
    // Node::call compares this exact text to tell absence from a broken link, so the two strings
    // have to change together.
    if (it == in_->nearby.end()) return Err("not on the network right now");
    addrs = it->second.addresses;
    port = it->second.port;
  }
  std::string last = "no address";
  for (uint32_t a : addrs) {
    auto c = connect_to(a, port, in_->opt.connect_limit);
    if (c) {
      set_io_limits(c->get(), in_->opt.io_limit);
      // Ownership of the descriptor passes to the caller, which has to wrap it again as Node::call
      // does.
      return c->release();
    }
    last = c.error();
  }
  return Err(last);
}

std::optional<Link> Node::link(const std::string& id) {
  std::lock_guard l(in_->link_mu);
  auto it = in_->links.find(id);
  if (it == in_->links.end()) return std::nullopt;
  return it->second;
}

// TRY inside the lambda leaves only the lambda, so a failure at any step still reaches the link
// bookkeeping after it.
Result<Json> Node::call(const std::string& id, Json request) {
  auto exchange = [&]() -> Result<Json> {
    Fd fd(TRY(connect(id)));
    // Declared after fd, so it is destroyed first, while the descriptor is still open.
    Watched watched(*in_, fd.get());
    auto dl = Deadline::after(in_->opt.session_deadline, in_->opt.io_limit);
    TRY_STATUS(write_all(fd.get(), "N", dl));
    noise::Handshake hs(true, in_->identity);
    TRY_STATUS(write_frame(fd.get(), TRY(hs.write_message({})), dl));
    (void)TRY(hs.read_message(TRY(read_frame(fd.get(), dl))));
    // A discovered address does not prove who answers. Checking here, before the request is sent,
    // keeps the name, department and roster from going to a different machine.
    if (id_of(hs.remote_static()) != id) return Err("the machine at that address is someone else");
    TRY_STATUS(write_frame(fd.get(), TRY(hs.write_message({})), dl));
    auto [send, recv] = hs.split();
    {
      std::lock_guard l(in_->state_mu);
      request["fromName"] = in_->saved.profile.name;
      request["fromDept"] = in_->saved.profile.dept;
      if (in_->saved.team) request["roster"] = team::to_json(*in_->saved.team);
    }
    (void)TRY(send_encrypted(fd.get(), send, wire_text(request), dl));
    auto text = TRY(recv.decrypt({}, TRY(read_frame(fd.get(), dl))));
    auto reply = TRY(util::parse_json(text));
    if (reply.is_object()) {
      // The roster goes first. If adopting it puts this machine out, the team is already forgotten
      // when removed_by runs, which then returns early, so the removal is announced once.
      if (auto it = reply.find("roster"); it != reply.end())
        if (auto r = team::Roster::from_json(*it)) adopt(*r, id);
      if (auto it = reply.find("revoked"); it != reply.end())
        if (auto r = team::Revoked::from_json(*it)) removed_by(*r);
    }
    return reply;
  };
  auto result = exchange();

  bool emit_status = false;
  {
    std::lock_guard l(in_->link_mu);
    Link& link = in_->links[id];
    // A link works while its last success is strictly newer than its last failure. With outOk 100,
    // a failure at 120 flips this and calls changed(); another of the same kind at 130 does not.
    bool was_working = link.outFail < link.outOk;
    std::string kind = link.failKind;
    uint64_t t = in_->now();
    // A machine that is simply absent updates neither time, so the last real outcome stands.
    if (result) {
      link.outOk = t;
    } else if (result.error() != "not on the network right now") {
      link.outFail = t;
      link.failKind = fail_kind(result.error());
      link.error = result.error();
    }
    emit_status = (link.outFail < link.outOk) != was_working || link.failKind != kind;
  }
  if (emit_status) changed();
  return result;
}

// In a team, a revocation outweighs a member entry, and a listed member also needs a peer record,
// which peers_of creates when a roster is installed. Outside a team the peer record alone decides.
std::optional<Peer> Node::trusted(const std::string& id) {
  std::lock_guard l(in_->state_mu);
  const auto& s = in_->saved;
  if (s.team) {
    if (s.team->is_revoked(id)) return std::nullopt;
    const auto& m = s.team->members;
    if (std::none_of(m.begin(), m.end(), [&](const team::Member& x) { return x.id == id; })) return std::nullopt;
  }
  for (const auto& p : s.peers)
    if (p.id == id) return p;
  return std::nullopt;
}

Status Node::serve(int fd) {
  TRY_STATUS(set_blocking(fd, true));
  set_io_limits(fd, in_->opt.io_limit);
  // One end for the whole session, pairing included, whatever trickles in.
  auto dl = Deadline::after(in_->opt.session_deadline, in_->opt.io_limit);
  auto mode = TRY(read_exact(fd, 1, dl));
  if (mode == "P") return serve_pairing(fd, dl);
  if (mode != "N") return Err("unknown protocol");

  noise::Handshake hs(false, in_->identity);
  (void)TRY(hs.read_message(TRY(read_frame(fd, dl))));
  TRY_STATUS(write_frame(fd, TRY(hs.write_message({})), dl));
  (void)TRY(hs.read_message(TRY(read_frame(fd, dl))));
  // The sender is taken from the handshake key, never from the request's own fields.
  std::string sender = id_of(hs.remote_static());
  auto [send, recv] = hs.split();
  auto text = TRY(recv.decrypt({}, TRY(read_frame(fd, dl))));
  auto request = TRY(util::parse_json(text));

  // Verified here although adopt verifies too, because this copy is also used below to pick the
  // refusal and to decide whether the reply needs a roster.
  std::optional<team::Roster> carried;
  if (request.is_object())
    if (auto it = request.find("roster"); it != request.end())
      if (auto r = team::Roster::from_json(*it); r && r->verify()) carried = std::move(*r);
  if (carried) adopt(*carried, sender);

  auto peer = trusted(sender);
  if (!peer) {
    std::optional<team::Revoked> record;
    {
      // revocation() gives a pointer, so the record is copied while the lock is held.
      std::lock_guard l(in_->state_mu);
      if (in_->saved.team)
        if (const auto* r = in_->saved.team->revocation(sender)) record = *r;
    }
    std::optional<Json> reply;
    {
      std::lock_guard l(in_->state_mu);
      const auto& held = in_->saved.team;
      if (record) {
        // The roster goes along: a caller that moved to a key of its own after its removal checks
        // the record against neither key it holds, but learns from the roster which side won.
        reply = Json{{"error", "removed from the team"}, {"ok", false}, {"revoked", team::to_json(*record)}};
        // Tested again because the lock was released after the record was copied, and the team may
        // have been left since.
        if (held) reply->emplace("roster", team::to_json(*held));
      } else if (held && carried && carried->member(sender) && team::replaces(*held, *carried)) {
        // Listed only by a roster of this team that lost (added on the losing side of a split):
        // the caller learns from the winner that it is out.
        reply = Json{{"error", "removed from the team"}, {"ok", false}, {"roster", team::to_json(*held)}};
      }
    }
    // Sending the refusal is best effort: the session ends with an error either way. A stranger
    // with no record and no losing roster gets no reply at all.
    if (reply) (void)send_encrypted(fd, send, wire_text(*reply), dl);
    return Err("refused a machine that isn't paired or in the team ({})", short_id(sender));
  }

  uint64_t before;
  {
    std::lock_guard l(in_->link_mu);
    Link& link = in_->links[sender];
    // Only the first accepted request from a machine calls changed(); later ones just move the
    // time.
    before = link.inOk;
    link.inOk = in_->now();
  }
  if (before == 0) changed();

  Json reply = handle(*peer, request);
  {
    // Read after handle, so the reply reflects what the request changed. The merge works on a
    // temporary copy and serves only to tell whether the held roster adds anything to the
    // caller's.
    std::lock_guard l(in_->state_mu);
    const auto& held = in_->saved.team;
    // The caller is told of the held roster unless what it sent is as new.
    bool tell = held && (!carried || team::replaces(*held, *carried) || team::Roster(*carried).merge(*held));
    if (tell && reply.is_object()) reply["roster"] = team::to_json(*held);
  }
  (void)TRY(send_encrypted(fd, send, wire_text(reply), dl));
  return Ok();
}

}  // namespace mesh
