/*
 * Writes one shell script into the temporary directory and runs it there, so the constructor makes
 * all keys and certificates at once and the other methods only form paths.
 */
#include "tests/support/TestCertificates.h"

#include <cstdlib>
#include <stdexcept>

namespace ZV_Test {

TestCertificates::TestCertificates() {
  // Because of set -e the first failing command ends the script with a non-zero status. cert takes
  // a name, the signing CA and the days of validity, so -1 gives a certificate that has already
  // expired. The passwords stand in single quotes and must not contain one.
  const std::string script = R"(set -e
newkey="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $newkey -keyout ca.key -out ca.pem -days 2 -subj /CN=zv-test-ca
openssl req -x509 $newkey -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=zv-other-ca
cert() {
  openssl req $newkey -keyout $1.key -out $1.csr -subj /CN=$1
  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -days $3 -out $1.pem
  cat $1.key $1.pem > $1-keycert.pem
}
cert server ca 2
cert client ca 2
cert stranger other-ca 2
cert expired ca -1
printf '%s\n' ')" + std::string(kPassword) + R"(' > password.txt
printf '%s\n' ')" + std::string(kWrongPassword) + R"(' > wrong-password.txt
openssl pkey -in server.key -aes256 -passout file:password.txt -out server-encrypted.key
)";
  m_dir.write("make.sh", script);
  const std::string command =
      "cd '" + m_dir.path() + "' && sh make.sh > openssl.log 2>&1";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("openssl could not make the test certificates: " +
                             read_file(m_dir.file("openssl.log")));
  }
}

// The CA is ca.pem for every name, even for stranger, which other-ca signed.
std::vector<std::string> TestCertificates::options(const std::string& name) const {
  return {"--tls-cert", file(name + ".pem"), "--tls-key", file(name + ".key"), "--tls-ca",
          file("ca.pem")};
}

}  // namespace ZV_Test
