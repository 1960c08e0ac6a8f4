// Trigger-trace signatures: HMAC-SHA1 of the options text under the settings
// record's key, sent as 40 lower-case hexadecimal digits. The comparison runs
// in constant time so that a caller cannot find a valid signature digit by
// digit from response times.
#define VORN_LOG_UNIT "settings"
#include "vorn/debug.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "sampling/decisions_private.h"

namespace {

const size_t kSha1Len = 20;
const size_t kSignatureLen = 2 * kSha1Len;

void to_lower_hex(const unsigned char *digest, size_t n, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0x0F];
    }
}

bool signature_matches(const char *key, size_t key_len, const char *options, const char *signature) {
    if (strnlen(signature, kSignatureLen + 1) != kSignatureLen) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (!HMAC(EVP_sha1(), key, static_cast<int>(key_len), reinterpret_cast<const unsigned char *>(options),
              std::strlen(options), digest, &digest_len) ||
        digest_len != kSha1Len)
        return false;
    char expected[kSignatureLen];
    to_lower_hex(digest, kSha1Len, expected);
    return CRYPTO_memcmp(expected, signature, kSignatureLen) == 0;
}

}  // namespace

int _vorn_tracing_decisions_verify_signature(const vorn_decision_request_t *request, const vorn_settings_t *record,
                                             time_t now, int *verified) {
    *verified = 0;
    if (!request->signature || !*request->signature) return VORN_TRACING_DECISIONS_AUTH_NOT_PRESENT;
    if (!request->options || !*request->options) {
        VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_HIGH, "vorn_sample_layer: invalid signature");
        return VORN_TRACING_DECISIONS_AUTH_BAD_SIG;
    }

    // The key never extends past its 256-byte field, even when a record in
    // shared memory lacks its terminator.
    char key[VORN_SETTINGS_NAME_SIZE];
    const size_t key_len = _vorn_settings_copy_signature_key(record, &key);
    if (key_len == 0) {
        VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_HIGH, "vorn_sample_layer: no key to verify signature");
        return VORN_TRACING_DECISIONS_AUTH_NO_KEY;
    }

    const bool match = signature_matches(key, key_len, request->options, request->signature);
    OPENSSL_cleanse(key, sizeof key);
    if (!match) {
        VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_HIGH, "vorn_sample_layer: invalid signature");
        return VORN_TRACING_DECISIONS_AUTH_BAD_SIG;
    }
    *verified = 1;

    const long t = static_cast<long>(now);
    if (request->timestamp < t - VORN_TRIGGER_TRACE_TIMESTAMP_WINDOW ||
        request->timestamp > t + VORN_TRIGGER_TRACE_TIMESTAMP_WINDOW) {
        VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_HIGH, "vorn_sample_layer: bad timestamp");
        return VORN_TRACING_DECISIONS_AUTH_BAD_TIMESTAMP;
    }
    return VORN_TRACING_DECISIONS_AUTH_OK;
}
