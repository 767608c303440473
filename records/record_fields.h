// Small helpers shared by the record parsers and writers of this folder.
// Internal to records/; no state, any thread.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

struct XML_READER;

// Reads element `name` as text (entities decoded) into `dst`, cut to
// size - 1 characters when longer: the records keep the start of an
// over-long value rather than losing the whole element. A value of more than
// XML_ITEM_SIZE - 1 characters, which no item of the reader can hold either,
// fails.
bool read_text_cut(XML_READER& xp, const char* name, char* dst, size_t size);
template <size_t N>
bool read_text_cut(XML_READER& xp, const char* name, char (&dst)[N]) {
  return read_text_cut(xp, name, dst, N);
}

// `text` XML-escaped into `buf`; returns `buf` so it can feed a print call.
const char* escaped(const char* text, char* buf, int size);

// Reads an int element into a bool (true when not 0).
bool read_int_flag(XML_READER& xp, const char* name, bool& flag);

// Every byte of a plain record set to 0. The records are plain data without
// virtual functions, so this is their reset.
template <class T>
void zero_record(T& record) {
  static_assert(std::is_trivially_copyable<T>::value, "plain records only");
  std::memset(static_cast<void*>(&record), 0, sizeof record);
}
