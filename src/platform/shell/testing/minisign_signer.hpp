#pragma once

// Minisign keys and signatures made at test time with libsodium, in the formats the updater
// reads: the public-key file and the signature file, each as the base64 text the feed and the
// configuration carry.

#include <sodium.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace parlix::shell::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair made with libsodium.
struct SigningKey {
  std::string key_id = std::string(8, '\0');
  std::string public_key = std::string(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string secret_key = std::string(crypto_sign_SECRETKEYBYTES, '\0');

  SigningKey() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    randombytes_buf(key_id.data(), key_id.size());
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key.data()),
                        reinterpret_cast<unsigned char*>(secret_key.data()));
  }

  // Base64 of the public-key file, as the configuration carries it.
  std::string pubkey() const {
    return base64("untrusted comment: minisign public key\n" + base64("Ed" + key_id + public_key) +
                  "\n");
  }

  std::string detached(std::string_view message) const {
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(secret_key.data()));
    return signature;
  }

  // Base64 of a signature file; "ED" signs the BLAKE2b-512 of the bytes, "Ed" the bytes.
  std::string sign(std::string_view bytes, std::string_view trusted_comment,
                   std::string_view algorithm = "ED") const {
    std::string message(bytes);
    if (algorithm == "ED") {
      message.assign(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         nullptr, 0);
    }
    const std::string signature = detached(message);
    const std::string global = detached(signature + std::string(trusted_comment));
    return base64("untrusted comment: signature from minisign secret key\n" +
                  base64(std::string(algorithm) + key_id + signature) + "\ntrusted comment: " +
                  std::string(trusted_comment) + "\n" + base64(global) + "\n");
  }
};

}  // namespace parlix::shell::testing
