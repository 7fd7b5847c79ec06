#!/bin/bash
# stack-up.sh ROOT [options]: the agent's whole world on one machine.
#
# Expects: to run as root inside a private mount + network namespace (the
# e2e harness, or scripts/sandbox.sh) in which the agent's fixed locations
# /etc/opt/zelkor, /var/opt/zelkor, /opt/zelkor and /etc/ssl/servercerts
# are writable folders private to that namespace (bind mounts of a
# sandbox folder), and loopback is up. Ports 636, 389 and 19000 on
# 127.0.0.1 must be free. Needs openssl, slapd/slapadd (Debian slapd),
# /usr/bin/python3. ROOT is a scratch folder outside those locations; it
# holds everything that is not an agent input (keys of the CA, slapd's
# database, the telemetry server's script and record) and the PIDs.
#
# Lays down, as the agent sees them:
#   /etc/opt/zelkor/certs/ca.pem                 the test CA (trusted folder)
#   /etc/ssl/servercerts/servercert.pem, serverkey.pem
#        CN=srv1.test, SAN srv1.test, localhost, 127.0.0.1, serverAuth +
#        clientAuth: the agent's client identity, slapd's and the telemetry
#        server's certificate
#   /etc/opt/zelkor/Oberlumina/conf/hux.conf     server localhost in
#        OU=servers.O=acme, tree ACME-TREE
#   /etc/opt/zelkor/telemetry/config/telemetry.json   (--stored-optin, --guid)
#   /etc/opt/zelkor/coreagent/.configipc.conf    (--agent-port)
#   /opt/zelkor/sentrel/bin/st_get_logon         prints cn=proxy,o=acme / proxypw
#   /var/opt/zelkor/log/telemetry/, /var/opt/zelkor/telemetry/data/
# Starts:
#   slapd on ldaps://127.0.0.1:636 and ldap://127.0.0.1:389 (rootdn
#     cn=admin,o=acme, password "secret", for ldapmodify by tests), tree:
#     o=acme / ou=servers [telemetry-server-info: cn=tele1,ou=infra,o=acme]
#            / cn=localhost,ou=servers (the agent's own object)
#            / ou=infra / cn=tele1 (WMZServer, networkAddress
#              13#ldap://127.0.0.1:389)
#   tests/peers/telemetry_server.py on 127.0.0.1:19000 with
#     ROOT/telemetry/script.json (watched: rewrite it to change the answers)
#     and ROOT/telemetry/record.jsonl (one JSON line per request).
# PIDs: ROOT/slapd.pid, ROOT/telemetry.pid. Stop with stack-down.sh ROOT.
#
# Options:
#   --no-attribute        seed the tree without telemetry-server-info
#   --optin VALUE         opt-in the telemetry server answers (default yes)
#   --telemetry-script F  use script F instead of the one --optin makes
#   --stored-optin VALUE  opt-in in the settings file (default yes)
#   --guid VALUE          GUID in the settings file (default a fixed one;
#                         "" for none, so the agent makes one)
#   --no-settings         write no settings file
#   --agent-port VALUE    agent port in the agent configuration (default 8000)
#   --no-agent-config     write no agent configuration file
#   --no-slapd / --no-telemetry   leave that peer out
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
schema="$here/../tarq/slapd/test.schema"

[ $# -ge 1 ] || { echo "usage: $0 ROOT [options]" >&2; exit 2; }
ROOT=$1; shift
attribute=1 optin=yes script_file="" stored_optin=yes
guid=0f5c2a8e-7d41-4b6e-9a3c-2e1f5b7d8c90 settings=1 agent_port=8000 agent_config=1
with_slapd=1 with_telemetry=1
while [ $# -gt 0 ]; do
  case $1 in
    --no-attribute) attribute=0 ;;
    --optin) optin=$2; shift ;;
    --telemetry-script) script_file=$2; shift ;;
    --stored-optin) stored_optin=$2; shift ;;
    --guid) guid=$2; shift ;;
    --no-settings) settings=0 ;;
    --agent-port) agent_port=$2; shift ;;
    --no-agent-config) agent_config=0 ;;
    --no-slapd) with_slapd=0 ;;
    --no-telemetry) with_telemetry=0 ;;
    *) echo "stack-up: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

mkdir -p "$ROOT"
ROOT=$(cd "$ROOT" && pwd)
rm -f "$ROOT/telemetry/record.jsonl"  # a record of an earlier run is no record of this one
# A JSON string of $1: backslash and quote escaped, other bytes as given
# (control characters are not expected in these knobs).
json_string() { local v=${1//\\/\\\\}; v=${v//\"/\\\"}; printf '"%s"' "$v"; }

# --- folders the agent expects --------------------------------------------
mkdir -p /etc/opt/zelkor/certs /etc/ssl/servercerts /etc/opt/zelkor/Oberlumina/conf \
  /etc/opt/zelkor/telemetry/config /etc/opt/zelkor/coreagent /opt/zelkor/sentrel/bin \
  /var/opt/zelkor/log/telemetry /var/opt/zelkor/telemetry/data

# --- certificates (EC keys: fast to make) ----------------------------------
pki=$ROOT/pki
mkdir -p "$pki"
# Our own minimal configuration: the system one lives under /etc/ssl, which
# a sandbox may have covered.
printf '[req]\ndistinguished_name=dn\n[dn]\n' > "$pki/openssl.cnf"
export OPENSSL_CONF=$pki/openssl.cnf
ossl() { openssl "$@" 2>>"$pki/openssl.log" || { cat "$pki/openssl.log" >&2; exit 1; }; }
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$pki/ca.key"
ossl req -x509 -new -key "$pki/ca.key" -subj "/CN=Stack Test CA" -days 7 -set_serial 1 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$pki/ca.pem"
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$pki/server.key"
ossl req -new -key "$pki/server.key" -subj "/CN=srv1.test" -out "$pki/server.csr"
cat > "$pki/server.ext" <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
subjectAltName=DNS:srv1.test,DNS:localhost,IP:127.0.0.1
extendedKeyUsage=serverAuth,clientAuth
EXT
ossl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -set_serial 2 -days 7 \
  -extfile "$pki/server.ext" -out "$pki/server.pem"
cp "$pki/ca.pem" /etc/opt/zelkor/certs/ca.pem
cp "$pki/server.pem" /etc/ssl/servercerts/servercert.pem
cp "$pki/server.key" /etc/ssl/servercerts/serverkey.pem
chmod 600 /etc/ssl/servercerts/serverkey.pem

# --- the agent's input files -------------------------------------------------
cat > /etc/opt/zelkor/Oberlumina/conf/hux.conf <<'HUX'
hux.server-name=localhost
hux.server-context=OU=servers.O=acme
base.tree-name=ACME-TREE
HUX
if [ $settings = 1 ]; then
  printf '{"opt-in":%s,"guid":%s}' "$(json_string "$stored_optin")" "$(json_string "$guid")" \
    > /etc/opt/zelkor/telemetry/config/telemetry.json
fi
if [ $agent_config = 1 ]; then
  printf '{"Asi":{"agtport":%s}}' "$(json_string "$agent_port")" > /etc/opt/zelkor/coreagent/.configipc.conf
fi
cat > /opt/zelkor/sentrel/bin/st_get_logon <<'TOOL'
#!/bin/sh
# Test stand-in for the proxy credential tool.
case "$1" in
  username) echo 'cn=proxy,o=acme' ;;
  password) echo 'proxypw' ;;
  *) exit 2 ;;
esac
TOOL
chmod 755 /opt/zelkor/sentrel/bin/st_get_logon

wait_port() {  # PORT PID NAME LOG
  local i
  for i in $(seq 1 500); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    if ! kill -0 "$2" 2>/dev/null; then
      echo "stack-up: $3 ended before listening on $1:" >&2; cat "$4" >&2 || true; exit 1
    fi
    sleep 0.02
  done
  echo "stack-up: $3 does not listen on $1" >&2; cat "$4" >&2 || true; exit 1
}

# --- slapd --------------------------------------------------------------------
if [ $with_slapd = 1 ]; then
  sd=$ROOT/slapd
  rm -rf "$sd"; mkdir -p "$sd/db"
  cat > "$sd/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include $schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile $sd/slapd.run.pid
argsfile $sd/slapd.args
TLSCACertificateFile $pki/ca.pem
TLSCertificateFile $pki/server.pem
TLSCertificateKeyFile $pki/server.key

access to attrs=userPassword by anonymous auth by * none
access to * by * read

database mdb
maxsize 16777216
suffix "o=acme"
rootdn "cn=admin,o=acme"
rootpw secret
directory $sd/db
CONF
  {
    cat <<'LDIF'
dn: o=acme
objectClass: organization
objectClass: telemetryContainer
o: acme

dn: cn=proxy,o=acme
objectClass: person
cn: proxy
sn: proxy
userPassword: proxypw

dn: ou=infra,o=acme
objectClass: organizationalUnit
ou: infra

dn: cn=tele1,ou=infra,o=acme
objectClass: WMZServer
cn: tele1
networkAddress: 13#ldap://127.0.0.1:389

dn: ou=servers,o=acme
objectClass: organizationalUnit
objectClass: telemetryContainer
ou: servers
LDIF
    if [ $attribute = 1 ]; then echo "telemetry-server-info: cn=tele1,ou=infra,o=acme"; fi
    cat <<'LDIF'

dn: cn=localhost,ou=servers,o=acme
objectClass: hostedServer
cn: localhost
LDIF
  } > "$sd/tree.ldif"
  slapadd -q -f "$sd/slapd.conf" -b o=acme -l "$sd/tree.ldif" >"$sd/slapadd.log" 2>&1 \
    || { cat "$sd/slapadd.log" >&2; exit 1; }
  # Foreground (-d 0) and detached from our standard streams: the PID we
  # record is slapd itself.
  setsid /usr/sbin/slapd -d 0 -f "$sd/slapd.conf" -h "ldaps://127.0.0.1:636/ ldap://127.0.0.1:389/" \
    </dev/null >/dev/null 2>"$sd/slapd.log" &
  echo $! > "$ROOT/slapd.pid"
  wait_port 636 "$(cat "$ROOT/slapd.pid")" slapd "$sd/slapd.log"
  wait_port 389 "$(cat "$ROOT/slapd.pid")" slapd "$sd/slapd.log"
fi

# --- telemetry server -----------------------------------------------------------
if [ $with_telemetry = 1 ]; then
  td=$ROOT/telemetry
  mkdir -p "$td"
  if [ -n "$script_file" ]; then
    cp "$script_file" "$td/script.json"
  else
    body=$(printf '{"opt-in":%s}' "$(json_string "$optin")")
    printf '{"responses":[{"status":200,"body":%s}]}\n' "$(json_string "$body")" > "$td/script.json"
  fi
  : > "$td/record.jsonl"
  setsid /usr/bin/python3 "$here/telemetry_server.py" --port 19000 --watch-script \
    --cert "$pki/server.pem" --key "$pki/server.key" --client-ca "$pki/ca.pem" \
    --script "$td/script.json" --record "$td/record.jsonl" </dev/null >"$td/server.out" 2>"$td/server.log" &
  echo $! > "$ROOT/telemetry.pid"
  # Wait for its "PORT" line rather than probing: a probe would show up in
  # the record as a failed handshake.
  tpid=$(cat "$ROOT/telemetry.pid")
  for _ in $(seq 1 500); do
    grep -q '^PORT' "$td/server.out" 2>/dev/null && break
    kill -0 "$tpid" 2>/dev/null || { echo "stack-up: telemetry server ended:" >&2; cat "$td/server.log" >&2; exit 1; }
    sleep 0.02
  done
  grep -q '^PORT' "$td/server.out" || { echo "stack-up: telemetry server does not listen" >&2; exit 1; }
fi
echo "stack up in $ROOT"
