// The shared routines of the credential commands. The terminal's echo is switched through the
// terminal interface of standard input, not through a shell, and put back on every way out of
// the reader: the normal ends and the signals that end or stop the tool while it waits.
#include "wqnat_util.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "wqnclicommon.h"

namespace {

constexpr int kPromptLimit = 1024;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP};

// The terminal's settings while a line is read without echo; written before the handlers are
// installed and read by them.
struct termios g_saved;
volatile sig_atomic_t g_echo_off = 0;
struct sigaction g_previous[4];

void echoOff()
{
    struct termios quiet = g_saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
}

void onSignal(int sig)
{
    int saved_errno = errno;
    if (g_echo_off)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction mine{};
    sigaction(sig, &dfl, &mine);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    // Only a stop comes back here (after the continue): the line goes on without echo.
    sigaction(sig, &mine, nullptr);
    if (g_echo_off)
        echoOff();
    errno = saved_errno;
}

// Echo off for the life of the object when standard input is a terminal.
class Quiet {
public:
    Quiet()
    {
        if (tcgetattr(STDIN_FILENO, &g_saved) != 0)
            return;
        struct sigaction sa{};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < 4; i++)
            sigaction(kSignals[i], &sa, &g_previous[i]);
        g_echo_off = 1;
        echoOff();
        active_ = true;
    }
    ~Quiet()
    {
        if (!active_)
            return;
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        g_echo_off = 0;
        for (size_t i = 0; i < 4; i++)
            sigaction(kSignals[i], &g_previous[i], nullptr);
    }
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;

private:
    bool active_ = false;
};

// One character of standard input: 1, or 0 at the end of input (or a read error).
int readChar(char *c)
{
    for (;;) {
        ssize_t n = read(STDIN_FILENO, c, 1);
        if (n == 1)
            return 1;
        if (n < 0 && errno == EINTR)
            continue;
        return 0;
    }
}

// The address IP2FQDN resolves, kept until the next call.
unsigned char g_address[128];

}  // namespace

int get_input(char *buffer, int size)
{
    if (buffer == nullptr || size < 1)
        return -1;
    int count = 0;
    bool newline = false, ended = false;
    {
        Quiet quiet;
        // The prompt is shown only once echo is off, so that nothing typed in answer to it
        // can be echoed.
        std::fflush(stdout);
        while (count < size - 1) {
            char c;
            if (readChar(&c) == 0) {
                ended = true;
                break;
            }
            if (c == '\n') {
                newline = true;
                break;
            }
            buffer[count++] = c;
        }
    }
    if (!newline && !ended) {
        explicit_bzero(buffer, static_cast<size_t>(size));
        std::fputs("\nError: Input long\n", stdout);
        std::fflush(stdout);
        return -1;
    }
    buffer[count] = '\0';
    std::fputs("\n", stdout);
    std::fflush(stdout);
    // A closed input that gave nothing is no answer, not an empty one.
    return ended && count == 0 ? -1 : count;
}

int auth_clbk(void *, const char *prompt, int promptLength, char **answer, int *answerLength)
{
    if (answer == nullptr || answerLength == nullptr) {
        PrintUMIString(7005, "authenticate", "NULL value", 1);
        return -1;
    }
    char buffer[kPromptLimit + 1];
    int n = promptLength < 0 || prompt == nullptr ? 0 : promptLength;
    if (n > kPromptLimit)
        n = kPromptLimit;
    if (n > 0)
        std::memcpy(buffer, prompt, static_cast<size_t>(n));
    buffer[n] = '\0';
    std::fwrite(buffer, 1, std::strlen(buffer), stdout);
    int got = get_input(buffer, kPromptLimit);
    *answerLength = got;
    int rc = 0;
    if (got < 0) {
        rc = -1;
    } else if (got == 0) {
        *answer = nullptr;
    } else {
        char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(got) + 1));
        if (copy == nullptr) {
            *answerLength = -1;
            rc = -1;
        } else {
            std::memcpy(copy, buffer, static_cast<size_t>(got));
            copy[got] = '\0';
            *answer = copy;
        }
    }
    explicit_bzero(buffer, sizeof buffer);
    return rc;
}

void free_clbk(void *, char *answer)
{
    if (answer == nullptr)
        return;
    explicit_bzero(answer, std::strlen(answer));
    std::free(answer);
}

unsigned char hex2byte(char c)
{
    int v = static_cast<unsigned char>(c);
    if (c >= '0' && c <= '9')
        v -= '0';
    else if (c >= 'a' && c <= 'z')
        v -= 87;
    else
        v -= 55;
    return static_cast<unsigned char>(v);
}

void printRootHash(const unsigned char *hash)
{
    for (int i = 0; i < 20; i++)
        std::printf("%02x", hash[i]);
    std::fputs("\n", stdout);
}

bool isInteger(const std::string &text)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

int IP2FQDN(const char *host, std::string &name)
{
    if (host == nullptr)
        return -1;
    struct addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr)
        return -1;
    std::memset(g_address, 0, sizeof g_address);
    socklen_t length = list->ai_addrlen;
    if (length > sizeof g_address)
        length = sizeof g_address;
    std::memcpy(g_address, list->ai_addr, length);
    freeaddrinfo(list);
    char found[1025];
    std::memset(found, 0, sizeof found);
    // The address's own length: some resolvers refuse one that is longer than its family's.
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(g_address), length, found, sizeof found,
                    nullptr, 0, NI_NAMEREQD) != 0)
        return -1;
    std::string full(found);
    name = full.substr(0, full.find('.'));
    return 0;
}

bool normalized_compare(const std::string &a, const std::string &b)
{
    return a.substr(0, a.find('@')) == b.substr(0, b.find('@'));
}

int writeToFile(const char *path, const char *data, size_t length)
{
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr) {
        PrintI18NFormattedStringMessage(0xc0000048, "Error Opening File:");
        std::printf("%s\n", path);
        return -1;
    }
    size_t done = 0;
    while (done < length) {
        size_t n = std::fwrite(data + done, 1, length - done, f);
        if (n == 0) {
            PrintI18NFormattedStringMessage(0xc00000c4, "Failed to write to file : ");
            std::printf("%s\n", path);
            std::fclose(f);
            return -1;
        }
        done += n;
    }
    // A write the stream kept back and could not store is a failure too.
    if (std::fclose(f) != 0) {
        PrintI18NFormattedStringMessage(0xc00000c4, "Failed to write to file : ");
        std::printf("%s\n", path);
        return -1;
    }
    return 0;
}

int readFromFile(const char *path, char **data, size_t *length)
{
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        PrintI18NFormattedStringMessage(0xc0000048, "Error Opening File:");
        std::printf("%s\n", path);
        return -1;
    }
    auto readFailed = [path]() {
        PrintI18NFormattedStringMessage(0xc00000c1, "Failed to read file : ");
        std::printf("%s\n", path);
        return -1;
    };
    // Only a regular file has a size to read: a directory opens, but measures as the largest
    // offset there is.
    struct stat st;
    long end = -1;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || std::fseek(f, 0, SEEK_END) != 0 || (end = std::ftell(f)) < 0 ||
        std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return readFailed();
    }
    size_t size = static_cast<size_t>(end);
    char *buffer = static_cast<char *>(std::malloc(size + 1));
    if (buffer == nullptr) {
        PrintI18NFormattedStringMessage(0xc00000c2, "Failed to allocate memory of size : ");
        std::printf("%zu\n", size);
        std::fclose(f);
        return readFailed();
    }
    size_t done = 0;
    while (done < size) {
        size_t n = std::fread(buffer + done, 1, size - done, f);
        if (n == 0) {
            std::fclose(f);
            std::free(buffer);
            return readFailed();
        }
        done += n;
    }
    buffer[size] = '\0';
    std::fclose(f);
    *data = buffer;
    *length = size;
    return 0;
}

char *readPassword(const char *prompt)
{
    if (prompt != nullptr && *prompt != '\0')
        std::fputs(prompt, stdout);
    char buffer[kPromptLimit];
    int n = get_input(buffer, kPromptLimit);
    char *copy = nullptr;
    if (n >= 0) {
        copy = new (std::nothrow) char[static_cast<size_t>(n) + 1];
        if (copy != nullptr)
            std::memcpy(copy, buffer, static_cast<size_t>(n) + 1);
    }
    explicit_bzero(buffer, sizeof buffer);
    return copy;
}

// The atomic writer's own log lines: the commands print what failed themselves, with the file's
// name, so the writer's detail is not shown to the user.
extern "C" int wqnatAtomicLog(int, const char *, ...)
{
    return 0;
}
