#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/remote_url.h"

namespace {

std::string redact(const std::string &url) {
    std::string out(url.size() + 1, '\0');
    size_t length = vorn_remote_url_redact(url.data(), url.size(), out.data(), out.size());
    return out.substr(0, length);
}

TEST(RemoteUrl, CredentialsAndSecretQueryValuesNeverReported) {
    struct Case {
        std::string url;
        std::string reported;
    };
    const std::vector<Case> cases = {
        {"http://example.test/path?q=1", "http://example.test/path?q=1"},
        {"https://example.test:443/", "https://example.test:443/"},
        {"http://user:pass@example.test:8080/p?q=1#frag", "http://example.test:8080/p?q=1#frag"},
        {"http://user@example.test", "http://example.test"},
        // The last "@" of the authority ends the credentials; one in the path is no credential.
        {"http://u:p@ss@example.test/a@b", "http://example.test/a@b"},
        {"http://example.test/a@b?x=@", "http://example.test/a@b?x=@"},
        {"http://h/?password=hunter2&q=1&api_key=k;Token=t&AUTHORIZATION=x&x-amz-signature=s&secret",
         "http://h/?password=?&q=1&api_key=?;Token=?&AUTHORIZATION=?&x-amz-signature=?&secret"},
        {"http://h/?token=#token=frag", "http://h/?token=#token=frag"},
        {"http://h/?key=v#f", "http://h/?key=?#f"},
        // No scheme: nothing is taken for an authority.
        {"example.test/p?secret=1", "example.test/p?secret=?"},
        {"/local?x=a://b@c", "/local?x=a://b@c"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(redact(c.url), c.reported) << c.url;
}

TEST(RemoteUrl, RefusesBuffersTooSmall) {
    char out[4];
    EXPECT_EQ(vorn_remote_url_redact("http://h", 8, out, sizeof(out)), 0u);
}

}  // namespace
