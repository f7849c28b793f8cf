/*
 * Encrypts and decrypts stored credentials with libsodium's secretbox under a per-user key file,
 * loading libsodium at run time through dlopen. sodium resolves the four functions once per
 * process and remembers a failure, so it is never retried. load_key runs under g_mutex: it reads
 * the key, or, for protect only, creates it. protect seals with a fresh nonce and stores kPrefix
 * plus the base64 of nonce and box; unprotect reverses this and returns values without the prefix
 * unchanged.
 */
#include "platform/secret.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <cstring>
#include <mutex>

#include "platform/env_table.h"

Q_LOGGING_CATEGORY(lcSecret, "secret")

namespace lumora::secret {
namespace {

// Guards sodium's static state and the read-or-create of the key file against other threads of
// this process.
std::mutex g_mutex;

// libsodium is opened on first need rather than linked: most runs never touch a stored
// secret before the ball is on screen, and the crypto library then costs nothing at start.
struct Sodium {
    int (*init)() = nullptr;
    void (*random)(void*, size_t) = nullptr;
    int (*seal)(unsigned char*, const unsigned char*, unsigned long long, const unsigned char*,
                const unsigned char*) = nullptr;
    int (*open)(unsigned char*, const unsigned char*, unsigned long long, const unsigned char*,
                const unsigned char*) = nullptr;
};

// The library's functions, or null (with *error) when it cannot be opened. Called under g_mutex.
const Sodium* sodium(QString* error) {
    static Sodium lib;
    static bool ready = false;
    static QString failure;
    // ready and a non-empty failure exclude each other, so at most one load is attempted; later
    // calls return the same table or the same message.
    if (ready) return &lib;
    if (!failure.isEmpty()) {
        if (error) *error = failure;
        return nullptr;
    }
    // A versioned library name is tried first, then the unversioned one.
    void* handle = dlopen("libsodium.so.23", RTLD_NOW | RTLD_LOCAL);
    if (!handle) handle = dlopen("libsodium.so", RTLD_NOW | RTLD_LOCAL);
    if (handle) {
        lib.init = reinterpret_cast<decltype(lib.init)>(dlsym(handle, "sodium_init"));
        lib.random = reinterpret_cast<decltype(lib.random)>(dlsym(handle, "randombytes_buf"));
        lib.seal = reinterpret_cast<decltype(lib.seal)>(dlsym(handle, "crypto_secretbox_easy"));
        lib.open = reinterpret_cast<decltype(lib.open)>(dlsym(handle, "crypto_secretbox_open_easy"));
    }
    // One missing symbol fails the whole library, as a missing library does.
    if (!handle || !lib.init || !lib.random || !lib.seal || !lib.open) {
        failure = QStringLiteral("无法加载 libsodium: %1").arg(QString::fromLocal8Bit(dlerror()));
    } else if (lib.init() < 0) {
        failure = QStringLiteral("libsodium 初始化失败");
    } else {
        ready = true;
        return &lib;
    }
    if (error) *error = failure;
    return nullptr;
}

void set_error(QString* error, const QString& text) {
    if (error) *error = text;
}

// Loads the key, creating it when the file does not exist. A file that exists but cannot be
// read (or has the wrong size) is an error: a new key would orphan every stored secret.
bool load_key(QByteArray* key, bool create, QString* error, const Sodium** lib_out) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const Sodium* lib = sodium(error);
    if (!lib) return false;
    *lib_out = lib;
    const QString path = key_path();
    if (QFileInfo::exists(path)) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            set_error(error, QStringLiteral("无法读取密钥文件 %1: %2").arg(path, f.errorString()));
            return false;
        }
        *key = f.readAll();
        // A truncated or padded file is refused rather than replaced, so values sealed under the
        // real key stay recoverable.
        if (key->size() != crypto_secretbox_KEYBYTES) {
            set_error(error, QStringLiteral("密钥文件 %1 已损坏").arg(path));
            return false;
        }
        return true;
    }
    if (!create) {
        set_error(error, QStringLiteral("密钥文件 %1 不存在").arg(path));
        return false;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QByteArray fresh(crypto_secretbox_KEYBYTES, '\0');
    lib->random(fresh.data(), static_cast<size_t>(fresh.size()));
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes creation fail when another process has written the file since the exists check,
    // instead of overwriting its key. Mode 0600 leaves it readable by the owner only, narrowed
    // further by the umask.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        set_error(error, QStringLiteral("无法创建密钥文件 %1").arg(path));
        return false;
    }
    // The key is synced to disk before anything is sealed with it. On a short write or a failed
    // sync the partial file is removed, so a later call can create the key again.
    const bool ok =
        ::write(fd, fresh.constData(), static_cast<size_t>(fresh.size())) == fresh.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(native.constData());
        set_error(error, QStringLiteral("无法写入密钥文件 %1").arg(path));
        return false;
    }
    *key = fresh;
    return true;
}

}  // namespace

QString key_path() {
    // An empty XDG_CONFIG_HOME falls back to $HOME/.config, and an unset HOME to Qt's home path;
    // the key then lives at <base>/lumora/secret.key.
    std::string base = env::value("XDG_CONFIG_HOME");
    if (base.empty()) base = env::value("HOME", QDir::homePath().toStdString()) + "/.config";
    return QString::fromStdString(base) + QStringLiteral("/lumora/secret.key");
}

bool is_protected(const std::string& value) {
    // rfind from position 0 can only match at the start, so this is a prefix test.
    return value.rfind(kPrefix, 0) == 0;
}

bool protect(const std::string& plain, std::string* out, QString* error) {
    QByteArray key;
    const Sodium* lib = nullptr;
    if (!load_key(&key, true, error, &lib)) {
        qCWarning(lcSecret).noquote() << (error ? *error : QStringLiteral("密钥不可用"));
        return false;
    }
    // The box is the nonce followed by the MAC and the ciphertext: 5 bytes of plain text give 24 +
    // 16 + 5 = 45 bytes.
    QByteArray box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + static_cast<int>(plain.size()),
                   '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(box.data());
    // Each call draws a new nonce, so sealing the same text twice gives different stored values.
    lib->random(nonce, crypto_secretbox_NONCEBYTES);
    lib->seal(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
              plain.size(), nonce, reinterpret_cast<const unsigned char*>(key.constData()));
    *out = std::string(kPrefix) + box.toBase64().toStdString();
    return true;
}

bool unprotect(const std::string& stored, std::string* out, QString* error) {
    if (!is_protected(stored)) {
        *out = stored;
        return true;
    }
    const QByteArray box =
        QByteArray::fromBase64(QByteArray::fromStdString(stored.substr(std::strlen(kPrefix))));
    // Anything shorter than a nonce and a MAC is refused here; this also keeps the subtractions
    // below from wrapping.
    if (box.size() < static_cast<int>(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)) {
        set_error(error, QStringLiteral("受保护的值已损坏"));
        return false;
    }
    QByteArray key;
    const Sodium* lib = nullptr;
    // Decryption never creates a key: a new key could open none of the stored values.
    if (!load_key(&key, false, error, &lib)) return false;
    const auto* nonce = reinterpret_cast<const unsigned char*>(box.constData());
    // clen covers the MAC and the ciphertext; a 45-byte box gives clen 21 and 5 bytes of plain
    // text.
    const size_t clen = static_cast<size_t>(box.size()) - crypto_secretbox_NONCEBYTES;
    std::string plain(clen - crypto_secretbox_MACBYTES, '\0');
    // A non-zero result means the MAC did not verify (another key or altered bytes); *out is then
    // left untouched.
    if (lib->open(reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES, clen,
                  nonce, reinterpret_cast<const unsigned char*>(key.constData())) != 0) {
        set_error(error, QStringLiteral("无法解密受保护的值（密钥不匹配或数据损坏）"));
        return false;
    }
    *out = plain;
    return true;
}

}  // namespace lumora::secret
