#!/bin/sh
# Makes the certificates of the HTTPS tests in folder $1:
#   ca.pem            root CA (RSA); inter.pem intermediate under it
#   ca2.pem           another root CA
#   server.pem/.key   127.0.0.1 and localhost, from ca
#   server-ca2.pem    127.0.0.1, from ca2;  server-other.pem  other.example, from ca
#   client-ec-chain.pem     leaf CN=agent.example.test (EC) + inter
#   client-ec.key (PKCS #8), client-ec-sec1.key (SEC 1)
#   client-rsa-chain.pem    leaf CN=rsa-agent.example.test (RSA) + inter
#   client-rsa.key (PKCS #8), client-rsa-pkcs1.key (PKCS #1)
#   nocn-chain.pem/nocn.key a leaf without common name;  stray.key  matches nothing
set -eu
d=$1
mkdir -p "$d"
cd "$d"
cat > ext.cnf <<'CNF'
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
[server]
basicConstraints=CA:FALSE
subjectAltName=DNS:localhost,IP:127.0.0.1
extendedKeyUsage=serverAuth
[other]
basicConstraints=CA:FALSE
subjectAltName=DNS:other.example
extendedKeyUsage=serverAuth
[client]
basicConstraints=CA:FALSE
extendedKeyUsage=clientAuth,serverAuth
CNF
serial=100
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
rsa() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
# sign KEY SUBJECT ISSUER EXT OUT
sign() {
  serial=$((serial + 1))
  openssl req -new -key "$1" -subj "$2" -out tmp.csr
  openssl x509 -req -in tmp.csr -CA "$3.pem" -CAkey "$3.key" -set_serial $serial -days 3 \
    -extfile ext.cnf -extensions "$4" -out "$5" 2>/dev/null
}
root() {
  rsa "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "$2" -days 3 -set_serial $3 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$1.pem"
}
root ca "/CN=Test Root CA" 1
root ca2 "/CN=Other Root CA" 2
ec inter.key;  sign inter.key "/CN=Test Intermediate CA" ca ca inter.pem
ec server.key; sign server.key "/CN=localhost" ca server server.pem
sign server.key "/CN=localhost" ca2 server server-ca2.pem
sign server.key "/CN=other.example" ca other server-other.pem

ec client-ec.key
openssl pkey -in client-ec.key -traditional -out client-ec-sec1.key
sign client-ec.key "/CN=agent.example.test" inter client client-ec.pem
cat client-ec.pem inter.pem > client-ec-chain.pem

rsa client-rsa.key
openssl pkey -in client-rsa.key -traditional -out client-rsa-pkcs1.key
sign client-rsa.key "/CN=rsa-agent.example.test" inter client client-rsa.pem
cat client-rsa.pem inter.pem > client-rsa-chain.pem

ec nocn.key; sign nocn.key "/O=No Common Name" inter client nocn.pem
cat nocn.pem inter.pem > nocn-chain.pem
ec stray.key
rm -f tmp.csr
