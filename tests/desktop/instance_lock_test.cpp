/*
 * Tests the single-instance lock by calling acquire_instance_lock in forked children, each of
 * which reports its result as one byte through a pipe. The lock is therefore held by a separate
 * process that the test can kill or leave running. The tests cover refusal of a second copy of the
 * same variant, separate locks per variant, the lock coming free when its holder is SIGKILLed, the
 * lock not passing to a program the holder execs, startup going ahead when the lock file cannot be
 * opened, and variant choice and refusal text.
 */
#include "desktop/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/fs.h"

namespace fs = std::filesystem;

namespace {

// Runs acquire_instance_lock in a forked child. hold: the child keeps running (and the lock held)
// until killed. Returns the child's pid; the child's answer comes through the pipe ('1' / '0').
struct Child {
    pid_t pid = -1;
    // Stays '?' when the parent reads no byte from the child, so the caller's check on the answer
    // fails as well.
    char answer = '?';
};

Child lock_in_child(const fs::path& path, bool hold) {
    int fds[2];
    // fds[1] carries the child's single answer byte back to the parent through fds[0].
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Quiet the refusal message in the test output; its text is tested separately.
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        const char c = desktop::acquire_instance_lock(path, "Quillon") ? '1' : '0';
        (void)::write(fds[1], &c, 1);
        ::close(fds[1]);
        // With hold set, the child never exits, so its lock stays taken until kill9. Without it,
        // _exit ends the process after the answer is written.
        if (hold) {
            // pause returns after any caught signal, so the loop keeps the child parked.
            for (;;) ::pause();
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    Child child{pid};
    // Blocks until the child has written its answer, so the caller never goes on before the
    // attempt has finished.
    EXPECT_EQ(::read(fds[0], &child.answer, 1), 1);
    ::close(fds[0]);
    return child;
}

// Reaps the killed child, so the process is fully gone before the next lock attempt.
void kill9(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

int exit_of(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Gives -1 for a child ended by a signal, such as one stopped by kill9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, OneCopyPerVariantReleasedByKillAndOneByteLong) {
    core::TempDir dir("instance-lock");
    const fs::path user = desktop::lock_path(dir.path(), "user");
    const fs::path admin = desktop::lock_path(dir.path(), "admin");
    // For the variant "user", lock_path gives the file name instance-user.lock.
    EXPECT_EQ(user.filename(), "instance-user.lock");

    Child first = lock_in_child(user, true);
    EXPECT_EQ(first.answer, '1');
    Child second = lock_in_child(user, false);
    EXPECT_EQ(second.answer, '0') << "same variant refused";
    // Reaps the refused copy, which exits as soon as it has answered.
    exit_of(second.pid);
    Child side = lock_in_child(admin, true);
    EXPECT_EQ(side.answer, '1') << "admin runs beside the user build";

    kill9(first.pid);
    // Five rounds of acquire and kill show that the lock comes free each time, not just once.
    for (int i = 0; i < 5; ++i) {
        Child next = lock_in_child(user, true);
        EXPECT_EQ(next.answer, '1') << "a killed copy leaves its lock free, round " << i;
        kill9(next.pid);
    }
    kill9(side.pid);
    // After every holder has been killed, each lock file still exists and is one byte long.
    EXPECT_EQ(fs::file_size(user), 1u);
    EXPECT_EQ(fs::file_size(admin), 1u);
}

TEST(InstanceLock, ChildProcessesDoNotInheritTheLock) {
    core::TempDir dir("instance-lock");
    const fs::path path = desktop::lock_path(dir.path(), "user");
    // A copy that takes the lock, starts a long-lived program (as the link opener would) and exits.
    // The pipe is close-on-exec too: its end of file says the program has been exec'd (a plain fork
    // holds every descriptor until then).
    int sync[2];
    // O_CLOEXEC closes the opener's write end when it execs, so end of file on sync[0] marks the
    // exec.
    ASSERT_EQ(::pipe2(sync, O_CLOEXEC), 0);
    const pid_t parent = ::fork();
    if (parent == 0) {
        ::close(sync[0]);
        if (!desktop::acquire_instance_lock(path, "Quillon")) ::_exit(3);
        // The opener is forked while the lock is held, so it starts with the lock's descriptor.
        const pid_t opener = ::fork();
        if (opener == 0) {
            // The opener sends its own pid so that the test can kill the sleep it turns into.
            const pid_t self = ::getpid();
            (void)::write(sync[1], &self, sizeof self);
            ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
            ::_exit(4);
        }
        ::_exit(0);
    }
    ::close(sync[1]);
    ASSERT_EQ(exit_of(parent), 0);
    pid_t opener = -1;
    ASSERT_EQ(::read(sync[0], &opener, sizeof opener), static_cast<ssize_t>(sizeof opener));
    char eof = 0;
    // read returns 0 only once both write ends are closed: the intermediate copy has exited and
    // the opener has exec'd sleep.
    ASSERT_EQ(::read(sync[0], &eof, 1), 0);
    ::close(sync[0]);
    // With sleep still running, this attempt succeeds only if the lock was not carried into the
    // exec'd program.
    Child next = lock_in_child(path, false);
    EXPECT_EQ(next.answer, '1') << "the exec'd child kept the lock";
    exit_of(next.pid);
    ::kill(opener, SIGKILL);
}

TEST(InstanceLock, UnusableLockFileLetsTheProgramStart) {
    // No file can be created under /proc/self/no-such-dir, yet acquire_instance_lock still returns
    // true.
    EXPECT_TRUE(desktop::acquire_instance_lock("/proc/self/no-such-dir/instance-user.lock", "Quillon"));
}

TEST(InstanceLock, VariantAndMessage) {
    struct Case {
        desktop::BuildRecord rec;
        std::vector<std::string> args;
        const char* variant;
    };
    // These cases show that admin wins over beta, and that a flag in the build record counts the
    // same as the matching argument.
    for (const Case& c : std::vector<Case>{{{}, {}, "user"},
                                           {{}, {"--beta"}, "beta"},
                                           {{}, {"--beta", "--admin"}, "admin"},
                                           {{.beta_build = true}, {"--admin"}, "admin"},
                                           {{.admin_build = true}, {"--beta"}, "admin"},
                                           {{.beta_build = true}, {}, "beta"}}) {
        EXPECT_EQ(desktop::variant_from_args(c.rec, c.args), c.variant);
    }
    EXPECT_EQ(desktop::already_open_message("Quillon \xE2\x80\x94 Admin"),
              "Quillon \xE2\x80\x94 Admin is already open.\n\nLook for its window \xE2\x80\x94 it may be "
              "behind this "
              "one, or minimised on your taskbar.");
}

}  // namespace
