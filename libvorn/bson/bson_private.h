/* Constants shared by the BSON writer and reader. */
#ifndef VORN_BSON_PRIVATE_H
#define VORN_BSON_PRIVATE_H

#include <cstdint>

/* Bytes first allocated for a buffer: an ordinary event fits without growing. */
constexpr int initialBufferSize = 1024;

/* Takes the memory of a finished document a reporter is done with (a
 * queue's sender thread, or the sending thread once the bytes are written
 * out): kept for the next buffer when it is of the usual size, released
 * otherwise. Any thread. */
extern "C" void vorn_bson_recycle(char *data);

/* The five bytes 05 00 00 00 00, shared and never released. */
extern const char vorn_bson_empty_document[5];

/* Bytes of the value of an element of the given type (type > 0) starting at
 * value; -1 for an unknown type. */
int64_t vorn_bson_value_size(int type, const char *value);

#endif
