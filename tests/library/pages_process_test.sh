#!/usr/bin/env bash
# Pages and vaults as the web and other programs leave them, through the
# running program: a page nested 10^5 deep (a file, a page from a loopback
# server, a library folder), a page whose tree grows faster than the page, a
# windows-1252 page that says so only in its <meta> read back by LibreOffice,
# a named pipe in a vault, a share mount point holding only a hidden folder,
# and a connect that meets a running sync of the git vault it replaces.
set -u
here="$(dirname "$0")"
. "$here/../process_support.sh"
export PARLAVO_VAULT_GIT_PROTOCOLS=file

# A git that, while $work/hold exists, holds every fetch until it goes (at
# most 60 s), so a sync can be caught running.
mkdir -p "$work/bin"
cat >"$work/bin/git" <<GIT
#!/bin/sh
if [ -e "$work/hold" ] && [ "\$3" = fetch ]; then
  touch "$work/held"
  i=0
  while [ -e "$work/hold" ] && [ \$i -lt 600 ]; do sleep 0.1; i=\$((i + 1)); done
fi
exec /usr/bin/git "\$@"
GIT
chmod +x "$work/bin/git"
export PATH="$work/bin:$PATH"

# call <seconds> <command> [json]: the app's answer, each call with its own
# limit (the shared helper reports a time-out).
call() {
  local limit="$1"
  shift
  PARLAVO_CALL_TIMEOUT="$limit" "$exe" call "$@"
}

# The pages, served by a loopback server that names no charset.
mkdir -p "$work/site" "$work/deeplib"
/usr/bin/python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
deep = "<div>" * 100000 + "Deep text"
for p in (work + "/site/deep.html", work + "/deeplib/deep.html", work + "/deep.html"):
    open(p, "w").write(deep)
# Under the depth limit, but formatting reopened in every paragraph: 36 KB
# of page, 400 MB of tree.
reopened = "<p>" + "".join("<b id=%d>" % i for i in range(400)) + "</p><p>x" * 4000
open(work + "/site/reopened.html", "w").write(reopened)
open(work + "/deeplib/notes.md", "w").write("# Kept notes\n\nA short note beside the deep page.\n")
open(work + "/site/cafe.html", "wb").write(
    b'<html><head><meta charset="windows-1252"><title>Caf\xe9 \x80</title></head><body>'
    b'<p>Caf\xe9 \x805 \x93quoted\x94</p><p>Fish &amp chips</p><p>D\xe9j\xe0 vu \x85</p></body></html>')
PY
/usr/bin/python3 - "$work/site" "$work/port" 2>"$work/server.log" <<'PY' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
open(sys.argv[2] + ".tmp", "w").write(str(srv.server_address[1]))
import os; os.rename(sys.argv[2] + ".tmp", sys.argv[2])
srv.serve_forever()
PY
await 60 "the page server's port" test -s "$work/port"
site="http://127.0.0.1:$(cat "$work/port")"

"$exe" 2>"$work/stderr" &
pid=$!
app_ready 30
events_to "$work/events"

# 1. The deep page: refused with a clear message, at once; the app lives on.
deep_msg="html: elements nested deeper than 512 levels"
err=$(call 20 doc_open "{\"path\":\"$work/deep.html\"}" 2>&1 >/dev/null)
check "doc_open of a page nested 10^5 deep answers ($err)" test "$err" = "$deep_msg"
err=$(call 20 doc_open_url "{\"url\":\"$site/deep.html\"}" 2>&1 >/dev/null)
check "doc_open_url of it answers ($err)" test "$err" = "$deep_msg"
add=$(call 20 library_add "{\"domain\":\"Deep\",\"paths\":[\"$work/deeplib\"],\"urls\":[]}")
check "library_add queues the folder" grep -q '"queued"' <<<"$add"
deep_listed() { call 10 library_list '{"domain":"Deep"}' | grep -q "\"status\":\"error\",\"error\":\"$deep_msg\""; }
check "the library's indexing answers the same for the deep page" await 30 "the deep page's error" deep_listed
err=$(call 20 doc_open_url "{\"url\":\"$site/reopened.html\"}" 2>&1 >/dev/null)
check "a page whose tree grows faster than it is refused at a limit ($err)" \
  grep -qxE 'html: the page (needs more than 68 MiB|takes more than 3\.1 s) to read' <<<"$err"
check "the app still answers" test "$(call 10 mlx_supported)" = true

# 2. A page that names windows-1252 only in its <meta>.
info=$(call 30 doc_open_url "{\"url\":\"$site/cafe.html\"}")
check "its text is read as windows-1252 ($info)" grep -qF '"segments":["Café €","Café €5 “quoted”","Fish & chips","Déjà vu …"]' <<<"$info"
id=$(grep -o '"id":[0-9]*' <<<"$info" | cut -d: -f2)
out=$(call 30 doc_save "{\"id\":${id:-0},\"translations\":[\"Cà phê €\",\"Cà phê €5 “trích”\",\"Cá & khoai\"],\"outPath\":\"$work/cafe.vi.html\"}")
check "the translated page is saved" test "$out" = "\"$work/cafe.vi.html\""
check "and declares UTF-8" grep -qF '<meta charset="utf-8">' "$work/cafe.vi.html"
check "a kept ampersand is escaped once" grep -qF '<p>Cá &amp; khoai</p>' "$work/cafe.vi.html"
mkdir -p "$work/lo"
timeout 120 soffice "-env:UserInstallation=file://$work/lo" --headless --convert-to "txt:Text (encoded):UTF8" \
  --outdir "$work/lo" "$work/cafe.vi.html" >"$work/lo.log" 2>&1
check "LibreOffice reads the saved page back" grep -qF 'Cà phê €5 “trích”' "$work/lo/cafe.vi.txt"
check "with the ampersand as written" grep -qxF 'Cá & khoai' "$work/lo/cafe.vi.txt"
check "and the untranslated text as the page meant it" grep -qxF 'Déjà vu …' "$work/lo/cafe.vi.txt"
add=$(call 20 library_add "{\"domain\":\"Web\",\"paths\":[],\"urls\":[\"$site/cafe.html\"]}")
titled() { call 10 library_list '{"domain":"Web"}' | grep -qF '"title":"Café €"'; }
check "the library reads the page's title the same way" await 30 "the page's title in the library" titled

# 3. A named pipe among the notes: the sync ends, and says so.
mkdir -p "$work/v"
printf '# Meeting\n\nThe committee discussed the budget for the coming year at length.\n' >"$work/v/Meeting.md"
mkfifo "$work/v/pipe.md"
st=$(call 30 vault_connect "{\"config\":{\"path\":\"$work/v\"}}")
check "a vault holding a named pipe syncs ($st)" grep -q '"notes":1,.*"syncing":false' <<<"$st"
check "and shows no sync running" grep -q '"syncing":false' <<<"$(call 10 vault_status)"

# 4. A share whose mount point holds only a hidden folder is not mounted.
mkdir -p "$work/share/Glossary"
printf '# Plan\n\nThe committee discussed the budget for the coming year at length.\n' >"$work/share/Plan.md"
printf -- '---\nto: vi\n---\n| Term | Translation |\n|---|---|\n| budget | ngân sách |\n' >"$work/share/Glossary/Finance.md"
st=$(call 30 vault_connect "{\"config\":{\"path\":\"$work/share\",\"source\":\"nas\",\"nasUrl\":\"smb://nas.local/team\",\"sourceLang\":\"English\"}}")
check "the share syncs" grep -q '"terms":1' <<<"$st"
rm -rf "$work/share/Plan.md" "$work/share/Glossary"
mkdir -p "$work/share/.Trash-0/files"
st=$(call 30 vault_sync)
check "the dropped share is not mounted ($st)" grep -qF "\"error\":\"The NAS share isn't mounted ($work/share)\",\"gitHead\":\"\",\"lastPull\":0,\"mounted\":false" <<<"$st"
check "its glossary terms stay" grep -q '"origin":"vault:Glossary/Finance.md"' <<<"$(call 10 knowledge_snapshot)"

# 5. A connect that meets the sync of the git vault it replaces.
git init -q --bare -b main "$work/team.git"
git init -q -b main "$work/src"
printf '# Handbook\n\nEvery new member reads the handbook during the first week of work.\n' >"$work/src/Handbook.md"
git -C "$work/src" add -A
git -C "$work/src" -c user.name=T -c user.email=t@example.com commit -q -m first
git -C "$work/src" push -q "$work/team.git" main
st=$(call 60 vault_connect "{\"config\":{\"source\":\"git\",\"gitUrl\":\"file://$work/team.git\"}}")
check "the git vault is cloned" grep -q '"notes":1' <<<"$st"
clone=$(ls -d "$HOME/.local/share/parlavo/vaults/git-"* 2>/dev/null)
check "its clone is on disk" test -d "$clone/.git"
touch "$work/hold"
call 90 vault_sync >"$work/held-sync" 2>&1 &
spid=$!
check "a sync of it is running" await 60 "the held fetch" test -e "$work/held"
mkdir -p "$work/v2"
printf '# Report\n\nThe second vault holds one report about the quarterly figures.\n' >"$work/v2/Report.md"
st=$(call 10 vault_connect "{\"config\":{\"path\":\"$work/v2\"}}")
check "the connect answers the new vault ($st)" grep -qF "\"config\":{\"path\":\"$work/v2\"" <<<"$st"
rm -f "$work/hold"
wait "$spid"
new_synced() { call 10 vault_status | grep -qF "\"config\":{\"path\":\"$work/v2\"" && call 10 vault_status | grep -q '"notes":1,.*"lastSync":[1-9]'; }
check "the new vault is synced once the old sync ends" await 60 "the new vault's first sync" new_synced
check "the replaced vault's clone is gone" await 60 "the old clone's removal" test ! -e "$clone"

call 10 quit_app >/dev/null
wait_exit "$pid" 30 >/dev/null
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  echo "--- events"; tail -50 "$work/events"
  exit 1
fi
