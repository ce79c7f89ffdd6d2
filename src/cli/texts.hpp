/*
 * Holds the user-facing help of the command tree as constants, mostly in English and Chinese
 * together, with no logic. Commands have a long HELP, some also a one-line SHORT and an EPILOG
 * with a command to try, while options and arguments get a single line. The texts repeat facts
 * that the parser and the commands decide, such as option spellings, defaults and path rules, so a
 * change there needs the matching edit here. Being inline constexpr pointers to literals, they can
 * be included from several source files and last for the whole process.
 */
#pragma once
// Help, short help and epilog texts of the command tree, exactly as users see
// them.

namespace cli::texts {

inline constexpr const char* ROOT_HELP =
    "Open model management CLI. 管理模型仓库的命令行工具，支持查询、查看详情、上传、下载和删除模型文件。";
inline constexpr const char* ROOT_EPILOG = "Try / 示例: tarvik models list --search qwen";

inline constexpr const char* MODELS_HELP = "Manage model repositories and files. 管理模型仓库及模型内文件。";
inline constexpr const char* MODELS_SHORT = "Manage models. 管理模型。";
// Uses -r where UPLOAD_EPILOG spells out --remote-path for the same command, so both forms must
// stay valid.
inline constexpr const char* MODELS_EPILOG =
    "Try / 示例: tarvik models upload qwen-asr ./config.json -r configs/config.json";

// The path of the configuration file is written out here and again in DOCTOR_HELP; the two have to
// change together.
inline constexpr const char* CONFIG_HELP =
    "Validate local CLI configuration. 验证本地配置，例如 ~/.ZAVR/server.conf、当前后端环境和脱敏后的 API Key。";
inline constexpr const char* CONFIG_EPILOG = "Try / 示例: tarvik doctor";

inline constexpr const char* DEBUG_HELP = "Internal debug environment. 内部调试环境：local/dev/beta/prod。";
inline constexpr const char* HELP_FLAG_HELP = "Show this message and exit.";

inline constexpr const char* DOCTOR_HELP =
    "Diagnose local CLI configuration. 诊断本地 CLI 配置是否可用，包括 ~/.ZAVR/server.conf、API Key、当前环境和后端地址。";
inline constexpr const char* DOCTOR_SHORT = "Diagnose CLI config. 诊断本地配置。";
inline constexpr const char* DOCTOR_EPILOG = "Try / 示例: tarvik doctor";

inline constexpr const char* ALIAS_HELP = "Backward-compatible alias of doctor. doctor 的兼容别名。";

inline constexpr const char* LIST_HELP =
    "List accessible models. 查询当前 API Key 可访问的模型列表，可通过 --search 按模型名称过滤。";
inline constexpr const char* LIST_SHORT = "List accessible models. 查询模型列表。";
inline constexpr const char* LIST_EPILOG = "Try / 示例: tarvik models list --search qwen";
inline constexpr const char* SEARCH_HELP = "Search keyword for model name. 模型名称搜索关键词，例如 qwen。";

inline constexpr const char* MODEL_NAME_HELP = "Model name. 模型名称。";
inline constexpr const char* MODEL_VERSION_HELP = "Model version. 模型版本。";

// Adjacent literals join into one string: the first "\n" ends the sentence's line and the second
// leaves an empty line before the argument section.
inline constexpr const char* DETAIL_HELP =
    "Show model metadata and file manifest. 查看模型详情、版本信息和文件清单。不传 --version/-v 时使用后端默认版本。\n"
    "\n"
    "POSITIONAL ARGUMENT / 位置参数:\n"
    "  MODEL_NAME is written directly after detail. MODEL_NAME 直接写在 detail 后面，不要写成 --model-name。";
inline constexpr const char* DETAIL_SHORT = "Show model details. 查看模型详情。";
inline constexpr const char* DETAIL_EPILOG = "Try / 示例: tarvik models detail qwen-asr --version v1.0.0";

// For a single file the REMOTE_PATH rule turns on the final slash: configs/ names a directory to
// put it in, configs/config.json the file's full path. The default of 67108864 is 64 * 1024 *
// 1024, and its two spellings in the text have to agree.
inline constexpr const char* UPLOAD_HELP =
    "Upload one file or a directory with chunked transfer. "
    "分片上传单个文件或整个目录到指定模型目录，支持后端按 content hash 复用已存在文件。\n"
    "\n"
    "POSITIONAL ARGUMENTS / 位置参数:\n"
    "  MODEL_NAME and LOCAL_PATH are written directly after upload. "
    "MODEL_NAME 和 LOCAL_PATH 直接写在 upload 后面，不要写成 --model-name 或 --local-path。\n"
    "REMOTE_PATH: 上传目录时表示模型内目录名，不传时默认使用本地顶层目录名；"
    "上传文件时，以 / 结尾表示目标目录，否则表示模型内完整文件路径。\n"
    "CHUNK_SIZE: 上传分片大小，默认 67108864 bytes (64 MiB)。\n"
    "UPLOAD TARGET: 上传只操作平台草稿文件区；已发布版本文件为只读快照，不支持通过 CLI 修改。";
inline constexpr const char* UPLOAD_SHORT = "Upload file or directory. 上传文件或目录。";
inline constexpr const char* UPLOAD_EPILOG =
    "Try / 示例: tarvik models upload qwen-asr ./config.json --remote-path configs/config.json";
inline constexpr const char* LOCAL_PATH_HELP = "Local file or directory. 本地文件或目录。";
// Upload takes this path as an option, while download takes it as a positional argument described
// by REMOTE_PATH_ARG_HELP.
inline constexpr const char* REMOTE_PATH_OPTION_HELP = "Model target path. 模型内目标路径。";
inline constexpr const char* CHUNK_SIZE_HELP = "Part size in bytes. 分片字节数。";

// By the OUTPUT rule, downloading all of qwen-asr to out puts the files under out/qwen-asr, while
// a single file can go to a given file name or into a directory.
inline constexpr const char* DOWNLOAD_HELP =
    "Download a whole model, directory, or file. "
    "下载整个模型、模型内某个目录，或模型内单个文件；支持断点续传到 .part 文件。\n"
    "\n"
    "POSITIONAL ARGUMENTS / 位置参数:\n"
    "  MODEL_NAME is required and REMOTE_PATH is optional. "
    "MODEL_NAME 必填，REMOTE_PATH 可选，二者都直接写值，不使用 --model-name 或 --remote-path。\n"
    "REMOTE_PATH: 不填下载整个模型；填目录路径下载目录；填文件路径下载单个文件。\n"
    "OUTPUT: 下载整个模型或目录时作为本地输出目录，并自动创建模型名顶层目录；"
    "下载单个文件时可作为目标文件名，或作为放置该文件的目录。";
inline constexpr const char* DOWNLOAD_SHORT = "Download model content. 下载模型内容。";
inline constexpr const char* DOWNLOAD_EPILOG =
    "Try / 示例: tarvik models download qwen-asr config.json --output ./config.json";
inline constexpr const char* REMOTE_PATH_ARG_HELP = "Model path. 模型内路径。";
inline constexpr const char* OUTPUT_HELP = "Output path. 本地输出路径。";

// The rule that only the draft area is touched also stands in UPLOAD_HELP, so the two should keep
// saying the same.
inline constexpr const char* DELETE_PATH_HELP =
    "Delete a file or directory path inside a model. 删除模型内指定文件或目录；后端按引用计数决定是否删除底层对象。\n"
    "\n"
    "POSITIONAL ARGUMENTS / 位置参数:\n"
    "  MODEL_NAME and PATH are written directly after delete-path. "
    "MODEL_NAME 和 PATH 直接写在 delete-path 后面，不使用 --model-name 或 --path。\n"
    "PATH: 文件路径会删除单个文件；目录路径如 weights/ 会删除该目录下的文件。\n"
    "DELETE TARGET: 删除只操作平台草稿文件区；已发布版本文件为只读快照，不支持通过 CLI 删除。";
inline constexpr const char* DELETE_PATH_SHORT = "Delete model path. 删除模型内路径。";
inline constexpr const char* DELETE_PATH_EPILOG = "Try / 示例: tarvik models delete-path qwen-asr weights/";
inline constexpr const char* PATH_HELP = "Model file or directory. 模型内文件或目录。";

// Concerns the whole repository; DELETE_PATH_HELP covers a file or directory inside one, and both
// mention reference counting for the stored objects.
inline constexpr const char* DELETE_HELP =
    "Delete an entire model repository. 删除整个模型仓库及其逻辑文件记录；底层物理文件仍按引用计数和后台 GC 处理。\n"
    "\n"
    "POSITIONAL ARGUMENT / 位置参数:\n"
    "  MODEL_NAME is written directly after delete. MODEL_NAME 直接写在 delete 后面，不要写成 --model-name。";
inline constexpr const char* DELETE_SHORT = "Delete a model. 删除整个模型。";
inline constexpr const char* DELETE_EPILOG = "Try / 示例: tarvik models delete qwen-asr";

}  // namespace cli::texts
