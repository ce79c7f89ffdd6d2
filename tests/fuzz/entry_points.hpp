#pragma once
// The readers of outside input, one thin function each, as the fuzz targets
// drive them: every function takes the raw bytes that reach the reader (a
// file, an answer body, a header value, a listed path) and does with them
// what the program does. A refusal is a tarvik::Error, as in the program;
// anything else leaving one of these (another exception, a crash, a
// sanitizer report) is a fault in the reader.
//
// The JSON readers go through the same public calls as the commands (the
// envelope's _unwrap with the command's AnswerReader, then the members the
// command reads): when a command's reader moves, its function here is the
// one place to point at the new entry.

#include <string_view>

namespace fuzz {

// server.conf: the strict reader of the commands and the doctor's inspection.
void read_server_conf(std::string_view bytes);
void inspect_server_conf(std::string_view bytes);

// The service's JSON answers.
void read_envelope(std::string_view body);
void read_models_list(std::string_view body);
void read_detail_view(std::string_view body);
void read_download_listing(std::string_view body);
void read_upload_plan(std::string_view body);
void read_completion(std::string_view body);

// A content answer's status line, headers and body, judged against a request
// the input also describes.
void judge_ranged_answer(std::string_view input);
// A Retry-After header value and the wait it leads to.
void read_retry_after(std::string_view value);
// Listed and typed paths: the model path rule and where a download lands.
void place_model_paths(std::string_view input);
// Service text on the terminal: escaping, widths, cutting and wrapping.
void lay_out_text(std::string_view text);
// A table of service text, rendered plain and in colour, wide and narrow.
void render_table(std::string_view input);

}  // namespace fuzz
