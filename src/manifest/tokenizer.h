// The destructive tokenizer that splits the manifest into lines and lines into words.
#pragma once

// Returns the next token of the text at *cursor: skips any run of `delimiters`, then overwrites
// the first delimiter after the token with NUL and leaves *cursor just past it. Returns null when
// no token is left: *cursor is then unchanged if it was null or empty, else it points at the end.
// After a token that runs to the end of the text, *cursor is null. A token is never empty.
char* next_token(const char* delimiters, char** cursor);
