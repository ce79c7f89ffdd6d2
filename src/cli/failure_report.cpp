/*
 * Brings exceptions of any type into the tarvik::Error family, attaches advice for the user, and
 * prints both. The rethrow functions work on the exception being handled, so they must be called
 * while a catch block is running; with none in flight, a bare throw ends the program.
 * rethrow_as_named does the conversion, and the two hint variants pass through it first, so that
 * they have a tarvik::Error to put the hint on. report_failure comes last and picks the hint
 * through hint_for.
 */
#include "cli/failure_report.hpp"

#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/handlers.hpp"
#include "console/text_safety.hpp"
#include "tarvik/transfer/retry_policy.hpp"

namespace cli {
namespace {

std::string hint_text(Hint hint, const std::string& detail) {
    switch (hint) {
        case Hint::RunAgainToResume:
            return "提示 / Hint: 再次运行同一命令即可从中断处继续 / run the same command again to resume where it "
                   "stopped.";
        case Hint::RunAgainToFetchAfresh:
            return "提示 / Hint: 再次运行同一命令即可重新下载该文件 / run the same command again to fetch the file "
                   "afresh.";
        case Hint::UploadStartsOver:
            return "提示 / Hint: 再次运行同一命令将重新上传改动过的文件 / run the same command again: the changed file "
                   "is uploaded from its start.";
        case Hint::RunDoctor:
            return "提示 / Hint: 运行 tarvik doctor 检查本地配置 / run `tarvik doctor` to check the configuration.";
        case Hint::SmallerParts:
            return fmt::format(
                "提示 / Hint: 服务拒收 {0} 字节的分片，请用 -c（--chunk-size）指定更小的分片大小后再次上传（至少 "
                "{1}）/ the service refuses parts of {0} bytes: upload again with a smaller part size, -c BYTES "
                "(at least {1}).",
                detail, LEAST_CHUNK_SIZE);
    }
    return "";
}

// Whether running the same command again can get past `failure`: the
// network or a busy service may mend, a signal was the user's own; a
// refusal, a wrong setting, bytes that failed their check or a local
// failure meets the rerun again.
bool rerun_may_get_past(std::exception_ptr failure) {
    // An exception_ptr cannot be inspected directly, so it is thrown again to learn its type;
    // everything but Interrupted falls through to the retry policy.
    try {
        std::rethrow_exception(failure);
    } catch (const tarvik::Interrupted&) {
        return true;
    } catch (...) {
    }
    return tarvik::retry::worth_another(failure, tarvik::http::Resend::AnyTime).has_value();
}

std::optional<Hint> hint_for(const tarvik::Error& failure) {
    // A hint the failure already carries wins over its status: a 403 carrying SmallerParts does
    // not suggest the doctor.
    if (failure.hint()) return failure.hint();
    if (const auto* status = dynamic_cast<const tarvik::HttpStatusError*>(&failure)) {
        // The service did not accept the API key.
        if (status->status() == 401 || status->status() == 403) return Hint::RunDoctor;
    }
    return std::nullopt;
}

}  // namespace

void rethrow_with_hint(Hint hint) {
    try {
        rethrow_as_named();
    } catch (tarvik::Error& failure) {
        // Caught by non-const reference, so the hint lands on the exception object itself and the
        // bare throw passes that same object on, its derived type intact.
        failure.offer_hint(hint);
        throw;
    }
}

void rethrow_with_resume_hint() {
    try {
        rethrow_as_named();
    } catch (tarvik::Error& failure) {
        if (rerun_may_get_past(std::current_exception())) failure.offer_hint(Hint::RunAgainToResume);
        throw;
    }
}

void rethrow_as_named() {
    // Derived types come before their bases, type_error before json::exception and
    // filesystem_error before system_error, or the general handler would take them and the paths
    // would be lost. What one handler throws is not caught by those below it.
    try {
        throw;
    } catch (const tarvik::Error&) {
        throw;
    } catch (const nlohmann::json::type_error& e) {
        // 316: a text to be sent as JSON is not UTF-8.
        if (e.id == 316) {
            throw tarvik::DecodingError("要发送的文本不是有效的 UTF-8 / a text to be sent to the service is not valid UTF-8");
        }
        throw tarvik::JsonDecodeError("服务的应答格式不符 / the service's answer does not have the expected form");
    } catch (const nlohmann::json::exception&) {
        throw tarvik::JsonDecodeError("服务的应答格式不符 / the service's answer does not have the expected form");
    } catch (const std::filesystem::filesystem_error& e) {
        std::string message = fmt::format("文件系统操作失败 / a file system operation failed: {}", e.code().message());
        // Either path may be empty; the second is filled by operations on two paths, such as a
        // rename.
        if (!e.path1().empty()) message += fmt::format(": '{}'", e.path1().string());
        if (!e.path2().empty()) message += fmt::format(", '{}'", e.path2().string());
        throw tarvik::FileSystemError(message);
    } catch (const std::bad_alloc&) {
        throw tarvik::InternalError("内存不足 / out of memory");
    } catch (const std::system_error& e) {
        throw tarvik::InternalError(fmt::format("系统调用失败 / a system call failed: {}", e.code().message()));
    } catch (...) {
        throw tarvik::InternalError("程序内部错误 / an unexpected internal failure");
    }
}

void report_failure(const tarvik::Error& failure) {
    std::cerr << "Error: " << failure.kind() << ": " << console::escape_controls(failure.what()) << '\n';
    if (const std::optional<Hint> hint = hint_for(failure)) std::cerr << hint_text(*hint, failure.hint_detail()) << '\n';
    std::cerr.flush();
}

}  // namespace cli
