#!/usr/bin/env bash
# The notes vault through the running program: a folder vault with a
# glossary note, a git vault cloned from a bare repository over file://,
# the events the windows see, and disconnecting.
set -u
. "$(dirname "$0")/../process_support.sh"
export PARLAVO_VAULT_GIT_PROTOCOLS=file

"$exe" 2>"$work/stderr" &
pid=$!
app_ready
check "bridge file written" test -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"
events_to "$work/events"

st=$("$exe" call vault_status)
check "no vault at first" test "$st" = '{"config":null,"kind":"","notes":0,"glossaryNotes":0,"terms":0,"skippedTerms":0,"queued":0,"removed":0,"indexed":0,"lastSync":0,"syncing":false,"error":null,"gitHead":"","lastPull":0,"mounted":false}'
err=$("$exe" call vault_sync 2>&1 >/dev/null)
check "sync without a vault" test "$err" = "No notes vault is connected"

v="$work/vault"
mkdir -p "$v/.obsidian" "$v/Glossary"
printf '# Meeting\n\nThe committee discussed the budget for the coming year at length.\n' >"$v/Meeting.md"
printf -- '---\nto: vi\n---\n| Term | Translation |\n|---|---|\n| budget | ngân sách |\n| committee | ủy ban |\n' >"$v/Glossary/Finance.md"
st=$("$exe" call vault_connect "{\"config\":{\"path\":\"$v\",\"sourceLang\":\"English\"}}")
check "connect answers the first sync" grep -q '"kind":"obsidian","notes":1,"glossaryNotes":1,"terms":2,"skippedTerms":0,"queued":0' <<<"$st"
check "without the search model the sync says so" grep -q '"error":"The search model (bge-m3) isn'"'"'t downloaded yet."' <<<"$st"
snap=$("$exe" call knowledge_snapshot)
check "the glossary note's terms are in the store" grep -q '"source":"budget","target":"ngân sách","sourceLang":"English","targetLang":"Vietnamese","domain":"","note":"","origin":"vault:Glossary/Finance.md"' <<<"$snap"
check "vault.json is saved" grep -q '"domain": "general"' "$HOME/.local/share/parlavo/vault.json"
check "the sync summary is logged" grep -q '^\[vault\] 1 notes (0 queued, 0 removed), 1 glossary notes → 2 terms (0 skipped)$' "$work/stderr"

# A named pipe called *.md (left by another program) is no note: the sync
# neither opens it nor stays "syncing".
mkfifo "$v/Stuck.md"
st=$(PARLAVO_CALL_TIMEOUT=30 "$exe" call vault_sync 2>&1)
check "a sync beside a named pipe answers, without it ($st)" grep -q '"notes":1,"glossaryNotes":1,' <<<"$st"
check "and is over" grep -q '"syncing":false' <<<"$(PARLAVO_CALL_TIMEOUT=30 "$exe" call vault_status 2>&1)"
rm -f "$v/Stuck.md"

# A git vault: a bare repository made here, cloned over file://.
git init -q --bare -b main "$work/team.git"
git init -q -b main "$work/src"
printf '# Handbook\n\nEvery new member reads the handbook during the first week of work.\n' >"$work/src/Handbook.md"
git -C "$work/src" add -A
git -C "$work/src" -c user.name=T -c user.email=t@example.com commit -q -m first
git -C "$work/src" push -q "$work/team.git" main
head=$(git -C "$work/team.git" rev-parse --short HEAD)
st=$("$exe" call vault_connect "{\"config\":{\"source\":\"git\",\"gitUrl\":\"file://$work/team.git\",\"domain\":\"team\"}}")
check "the git vault is cloned and synced" grep -q "\"notes\":1,.*\"gitHead\":\"$head\"" <<<"$st"
clone=$(ls -d "$HOME/.local/share/parlavo/vaults/git-"* 2>/dev/null)
check "the clone lies in the app's own folder" test -f "$clone/Handbook.md"
snap=$("$exe" call knowledge_snapshot)
check "the old vault's terms went with it" test "$(grep -c 'vault:' <<<"$snap")" = 0
err=$("$exe" call vault_connect '{"config":{"source":"git","gitUrl":"ext::sh -c touch% /tmp/x"}}' 2>&1 >/dev/null)
check "other transports are refused" test "$err" = "Only https://, ssh:// and git:// repository addresses are supported: ext::sh -c touch% /tmp/x"

check "disconnect answers null" test "$("$exe" call vault_disconnect '{"keepNotes":false}')" = null
check "the clone is deleted" test ! -e "$clone"
check "vault.json is gone" test ! -e "$HOME/.local/share/parlavo/vault.json"
check "the folder vault is untouched" test -f "$v/Meeting.md"
check "no vault after disconnect" grep -q '^{"config":null,"kind":""' <<<"$("$exe" call vault_status)"

check "status events reach the windows" await 30 "a syncing vault-status event" \
  grep -q '"event":"vault-status".*"syncing":true' "$work/events"
check "knowledge-changed reaches the windows" await 30 "a knowledge-changed event" \
  grep -q '"event":"knowledge-changed"' "$work/events"

"$exe" call quit_app >/dev/null
wait_exit "$pid"
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  echo "--- events"; cat "$work/events"
  exit 1
fi
