// The collector tests' helpers (LocalCollector, key_path, bson_doc, ...) are
// shared with this suite: compile them into it as well.
#include "collector/local_collector.cpp"
