// Reported URLs of outgoing calls: credentials never reach an event.
#include "vorn/remote_url.h"

#include <cstring>
#include <string_view>

namespace {

// Words match anywhere in a parameter name and ignore ASCII case, so "api_key", "X-Auth-Token" and
// also "monkey" all count as secret.
constexpr std::string_view kSecretWords[] = {"password", "token", "key", "secret", "signature", "auth"};

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A plain substring search: at each start it counts matching characters after lower-casing the
// name's, so `word` must already be lower case, as every entry of the list is.
bool contains_word(std::string_view name, std::string_view word) {
    for (size_t at = 0; at + word.size() <= name.size(); at++) {
        size_t matched = 0;
        while (matched < word.size() && lower(name[at + matched]) == word[matched]) matched++;
        if (matched == word.size()) return true;
    }
    return false;
}

bool secret_name(std::string_view name) {
    for (std::string_view word : kSecretWords) {
        if (contains_word(name, word)) return true;
    }
    return false;
}

// Writes without bounds checks. The caller first makes sure `out` holds len + 1 bytes, and no step
// makes the text longer than its input: userinfo is dropped, and a value of at least one character
// becomes one "?".
struct Writer {
    char *out;
    size_t length = 0;
    void put(std::string_view s) {
        std::memcpy(out + length, s.data(), s.size());
        length += s.size();
    }
};

// Query parameters separated by "&" or ";": a secret one keeps its name and
// "=", its value becomes "?".
void write_query(Writer &w, std::string_view query) {
    while (true) {
        size_t end = query.find_first_of("&;");
        std::string_view param = query.substr(0, end);
        size_t equals = param.find('=');
        // Only a non-empty value is replaced, so "token=" and a bare "token" pass unchanged.
        // "a=1&token=xyz;b=2" becomes "a=1&token=?;b=2", with each separator kept as written.
        if (equals != std::string_view::npos && equals + 1 < param.size() && secret_name(param.substr(0, equals))) {
            w.put(param.substr(0, equals + 1));
            w.put("?");
        } else {
            w.put(param);
        }
        if (end == std::string_view::npos) return;
        w.put(query.substr(end, 1));
        query.remove_prefix(end + 1);
    }
}

}  // namespace

size_t vorn_remote_url_redact(const char *url, size_t len, char *out, size_t size) {
    if (!url || !out || size < len + 1) return 0;
    std::string_view rest(url, len);
    Writer w{out};
    size_t scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos && rest.find_first_of("/?#") > scheme_end) {
        w.put(rest.substr(0, scheme_end + 3));
        rest.remove_prefix(scheme_end + 3);
        std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        size_t at_sign = authority.rfind('@');
        if (at_sign != std::string_view::npos) rest.remove_prefix(at_sign + 1);
    }
    size_t fragment = rest.find('#');
    std::string_view before_fragment = rest.substr(0, fragment);
    size_t question = before_fragment.find('?');
    // The query ends at the first '#', so a '?' inside the fragment starts no query and the
    // fragment is copied as it is.
    if (question == std::string_view::npos) {
        w.put(rest);
    } else {
        w.put(before_fragment.substr(0, question + 1));
        write_query(w, before_fragment.substr(question + 1));
        if (fragment != std::string_view::npos) w.put(rest.substr(fragment));
    }
    out[w.length] = '\0';
    return w.length;
}
