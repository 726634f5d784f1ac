/* kavre-guard: the process-group guard of one child. The program forks it first, as the leader
 * of a new process group, with SIGTERM as its parent death signal and SIGTERM blocked; the child
 * proper then joins that group while the program stays its parent. The guard only waits: when
 * the program dies, however it dies, the guard kills the whole group (the child and every
 * grandchild that did not leave it) and itself. A SIGTERM from anyone else is ignored.
 *
 *     kavre-guard PROGRAM_PID
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

static void end_group(void)
{
    kill(0, SIGKILL);
    _exit(0);
}

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const pid_t program = (pid_t)strtol(argv[1], NULL, 10);

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, NULL);

    /* Holds none of the program's streams open. */
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }

    /* Set again in case the program could not set it before the exec; the check after it covers
     * a program that died before the signal was armed. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != program)
        end_group();
    for (;;) {
        const int sig = sigwaitinfo(&term, NULL);
        if (sig < 0 && errno == EINTR)
            continue;
        if (getppid() != program)
            end_group();
    }
}
