// SPDX-License-Identifier: GPL-3.0-or-later
// The child's three pipes are named pipes whose reading ends this process opens for overlapped
// reads: one read is always outstanding per pipe, and its event is signalled when the read has
// completed (data, or the pipe's end), which is what an event loop watches. No thread is needed.
// The writing ends are the only handles the child inherits, with the null device for its input.
// The interrupt is a named event (platform/windows/interrupt_event.hpp).

#include "platform/supervised_process.hpp"

#include <windows.h>

#include <atomic>
#include <stdexcept>

#include "platform/windows/interrupt_event.hpp"
#include "platform/windows/win32_text.hpp"

namespace qex {

namespace {

using win32::Handle;

std::runtime_error failure(const std::string& what) {
    return std::runtime_error(what + ": " + win32::error_text(GetLastError()));
}

// One pipe from the child: the reading end with its outstanding read.
struct PipeReader {
    Handle pipe;
    Handle event;  // manual reset; signalled when the outstanding read has completed
    OVERLAPPED overlapped{};
    char buffer[4096];
    bool reading = false;  // a read is outstanding
    bool ended = false;

    PipeReader() = default;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    ~PipeReader() {
        // The system writes into buffer until the read is over: cancel it and wait for that.
        if (reading) {
            DWORD n = 0;
            CancelIoEx(pipe.get(), &overlapped);
            GetOverlappedResult(pipe.get(), &overlapped, &n, TRUE);
        }
    }

    void start_read() {
        overlapped = {};
        overlapped.hEvent = event.get();
        // ReadFile resets the event when it starts; the event is set when the read is over,
        // whether it completed at once or later.
        if (ReadFile(pipe.get(), buffer, sizeof buffer, nullptr, &overlapped) || GetLastError() == ERROR_IO_PENDING) {
            reading = true;
            return;
        }
        end();
    }

    void end() {
        reading = false;
        ended = true;
        pipe.reset();
        SetEvent(event.get());  // nothing outstanding any more: watchers look once more
    }

    bool read(std::string& into) {
        while (!ended) {
            DWORD n = 0;
            if (!GetOverlappedResult(pipe.get(), &overlapped, &n, FALSE)) {
                if (GetLastError() == ERROR_IO_INCOMPLETE) return true;  // nothing more now
                end();  // the child closed its end (ERROR_BROKEN_PIPE), or the pipe failed
                break;
            }
            reading = false;
            into.append(buffer, n);
            start_read();
        }
        return false;
    }
};

// A pipe for the child to write to: this process's overlapped reading end and the child's
// inheritable writing end.
Handle make_pipe(PipeReader& reader) {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\Corvanta." + std::to_wstring(GetCurrentProcessId()) + L"." +
                              std::to_wstring(serial.fetch_add(1));
    reader.pipe.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       0, 64 * 1024, 0, nullptr));
    if (!reader.pipe.valid()) throw failure("CreateNamedPipe");
    reader.event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!reader.event.valid()) throw failure("CreateEvent");
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle writer(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!writer.valid()) throw failure("opening the pipe's writing end");
    return writer;
}

}  // namespace

struct SupervisedProcess::Pipes {
    PipeReader output;
    PipeReader errors;
    PipeReader status;
    Handle process;
    Handle interrupt;  // kept open so that a request sent before the child waits is not lost
};

SupervisedProcess::SupervisedProcess(const Launch& launch) : _pipes(std::make_unique<Pipes>()) {
    if (!launch.program.is_absolute())
        throw std::runtime_error("not an absolute path: " + launch.program.string());
    const std::wstring program = launch.program.wstring();
    const DWORD attributes = GetFileAttributesW(program.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) throw failure(launch.program.string());
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) throw std::runtime_error(launch.program.string() + ": a directory");

    const Handle out = make_pipe(_pipes->output);
    const Handle err = make_pipe(_pipes->errors);
    const Handle status = make_pipe(_pipes->status);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_input.valid()) throw failure("opening NUL");

    std::vector<std::wstring> args;
    for (const std::string& arg : launch.args) args.push_back(win32::widen(arg));
    if (!launch.status_option.empty()) {
        args.push_back(win32::widen(launch.status_option));
        // An inherited handle has the same value in the child.
        args.push_back(std::to_wstring(reinterpret_cast<std::intptr_t>(status.get())));
    }
    std::wstring line = win32::quoted_command_line(program, args);

    // Only these handles are inherited, not whatever else of this process is inheritable.
    HANDLE inherited[] = {null_input.get(), out.get(), err.get(), status.get()};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> list_memory(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    const bool listed = InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  sizeof inherited, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = out.get();
    startup.StartupInfo.hStdError = err.get();
    startup.lpAttributeList = listed ? list : nullptr;
    // Its console is hidden: everything it prints comes here.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                        &startup.StartupInfo, &info);
    const DWORD error = GetLastError();
    if (listed) DeleteProcThreadAttributeList(list);
    if (!started) throw std::runtime_error(launch.program.string() + ": " + win32::error_text(error));
    CloseHandle(info.hThread);
    _pipes->process.reset(info.hProcess);
    _pid = int(info.dwProcessId);
    for (PipeReader* reader : {&_pipes->output, &_pipes->errors, &_pipes->status}) reader->start_read();
    // The writing ends close here (the child has its own): the child's end of each is its end.
}

SupervisedProcess::~SupervisedProcess() {
    if (!try_wait()) {
        kill();
        WaitForSingleObject(_pipes->process.get(), INFINITE);
    }
}

std::vector<std::intptr_t> SupervisedProcess::readable_signals() const {
    std::vector<std::intptr_t> open;
    for (const PipeReader* reader : {&_pipes->output, &_pipes->errors, &_pipes->status})
        if (!reader->ended) open.push_back(reinterpret_cast<std::intptr_t>(reader->event.get()));
    return open;
}

bool SupervisedProcess::read_output(std::string& into) { return _pipes->output.read(into); }
bool SupervisedProcess::read_errors(std::string& into) { return _pipes->errors.read(into); }
bool SupervisedProcess::read_status(std::string& into) { return _pipes->status.read(into); }

std::optional<int> SupervisedProcess::try_wait() {
    if (_exit_status || !_pipes->process.valid()) return _exit_status;
    if (WaitForSingleObject(_pipes->process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (GetExitCodeProcess(_pipes->process.get(), &code)) _exit_status = int(code);
    return _exit_status;
}

void SupervisedProcess::interrupt() {
    if (try_wait()) return;
    // Made here when the child has not made it yet; it finds the event set once it waits.
    if (!_pipes->interrupt.valid())
        _pipes->interrupt.reset(CreateEventW(nullptr, TRUE, FALSE, win32::interrupt_event_name(DWORD(_pid)).c_str()));
    if (_pipes->interrupt.valid()) SetEvent(_pipes->interrupt.get());
}

void SupervisedProcess::kill() {
    if (!try_wait()) TerminateProcess(_pipes->process.get(), KILLED_STATUS);
}

}  // namespace qex
