// The "__Init" status event: which engine, SAPI and build of the extension
// this process runs, and since when.
#include "module/startup_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "SAPI.h"
#include "php_corvatide.h"
#include "vorn/event.h"
#include "vorn/reporter.h"

namespace {

constexpr size_t kCmdlineBytes = 200;

int64_t change_time(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return static_cast<int64_t>(st.st_ctime);
}

// The first line of the process's command line, up to its first NUL: the
// program path. Empty when unreadable.
void read_cmdline(pid_t pid, char *buffer, size_t size) {
    buffer[0] = '\0';
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", static_cast<int>(pid));
    FILE *file = std::fopen(path, "r");
    if (!file) return;
    if (!std::fgets(buffer, static_cast<int>(size), file)) buffer[0] = '\0';
    std::fclose(file);
}

}  // namespace

const char *php_vorn_get_php_version(void) {
    zval *version = zend_get_constant_str(ZEND_STRL("PHP_VERSION"));
    if (version && Z_TYPE_P(version) == IS_STRING) return Z_STRVAL_P(version);
    return "not_found";
}

// The engine's own extension directory, as its build recorded it.
const char *php_vorn_get_install_dir(void) {
    return PHP_EXTENSION_DIR;
}

int64_t php_vorn_get_install_timestamp(void) {
    char path[MAXPATHLEN];
    snprintf(path, sizeof(path), "%s/%s", php_vorn_get_install_dir(), VORN_INI_STRING("corvatide.so_file"));
    return change_time(path);
}

// A worker forked from a master runs the master's program: then the master's
// start time is the restart time.
int64_t php_vorn_get_restart_timestamp(void) {
    pid_t self = getpid();
    pid_t parent = getppid();
    char own[kCmdlineBytes];
    char parents[kCmdlineBytes];
    read_cmdline(self, own, sizeof(own));
    read_cmdline(parent, parents, sizeof(parents));
    pid_t pid = std::strcmp(own, parents) == 0 ? parent : self;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d", static_cast<int>(pid));
    return change_time(path);
}

void php_vorn_send_init_event(void) {
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    vorn_metadata_random(&md);
    vorn_event_t event;
    if (vorn_event_init(&event, &md, nullptr) != 0) {
        vorn_metadata_destroy(&md);
        return;
    }
    vorn_event_add_info(&event, "Layer", "PHP");
    vorn_event_add_info(&event, "Label", "single");
    vorn_event_add_info_bool(&event, "__Init", 1);
    vorn_event_add_info(&event, "PHP.Version", php_vorn_get_php_version());
    vorn_event_add_info(&event, "PHP.Corvatide.Version", PHP_CORVATIDE_VERSION);
    vorn_event_add_info_bool(&event, "PHP.Debug.Version", ZEND_DEBUG);
    vorn_event_add_info_bool(&event, "PHP.ZTS.Version", 0);
    vorn_event_add_info(&event, "PHP.SAPI.Version", sapi_module.name);
    vorn_event_add_info(&event, "PHP.InstallDirectory", php_vorn_get_install_dir());
    vorn_event_add_info_int64(&event, "PHP.InstallTimestamp", php_vorn_get_install_timestamp());
    vorn_event_add_info_int64(&event, "PHP.LastRestart", php_vorn_get_restart_timestamp());
    vorn_event_send(VORN_CHANNEL_STATUS, &event, &md);
    vorn_event_destroy(&event);
    vorn_metadata_destroy(&md);
}
