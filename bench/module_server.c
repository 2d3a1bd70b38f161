/* A reference for module start through the operator protocol: the least possible process
 * start behind a line server, not the steps a module start of qlxd is made of. It serves
 * one connection at a time; for every line a client sends (ended by a carriage return; line
 * feeds are skipped) it starts PROGRAM in a session of its own, with standard input closed,
 * standard output a pipe that it reads to its end, standard error /dev/null, no other
 * descriptor and the server's environment with REMOTEHOST added; it waits for the program
 * and answers "__over__ <exit code> <signal>\r\n". It leaves out what the runner must do
 * for every module and qlxd does: no time limit, no trace, no lock, no CRLF conversion of
 * the output (which it passes on to nobody), no reset of signal dispositions and mask, no
 * signal handlers or other threads. So qlxd against it shows what those steps cost, not a
 * gap to close.
 *   module_server PROGRAM [ADDRESS]
 * Listens on ADDRESS (default 127.0.0.1) at a port of the kernel's choice, prints that port
 * on standard output once it listens, and serves until it is killed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static int send_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Runs the program once; its wait status, or -1. */
static int run(const char *program, char **env, int devnull) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  char *argv[] = {(char *)program, NULL};
  pid_t pid = vfork();
  if (pid == 0) {
    setsid();
    dup2(p[1], 1);
    dup2(devnull, 2);
    close(0);
    syscall(SYS_close_range, 3, ~0U, 0);
    execve(program, argv, env);
    _exit(127);
  }
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return -1;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  close(p[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  return st;
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: module_server PROGRAM [ADDRESS]\n");
    return 2;
  }
  const char *program = argv[1];
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa = {.sin_family = AF_INET};
  if (inet_pton(AF_INET, argc > 2 ? argv[2] : "127.0.0.1", &sa.sin_addr) != 1 || devnull < 0 ||
      ls < 0 || bind(ls, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(ls, 8) != 0) {
    perror("module_server");
    return 1;
  }
  socklen_t len = sizeof sa;
  getsockname(ls, (struct sockaddr *)&sa, &len);
  printf("%d\n", ntohs(sa.sin_port));
  fflush(stdout);

  for (;;) {
    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    int c = accept4(ls, (struct sockaddr *)&peer, &plen, SOCK_CLOEXEC);
    if (c < 0) continue;
    /* The environment of this connection's modules: ours and REMOTEHOST. */
    size_t n = 0;
    while (environ[n]) ++n;
    char **env = calloc(n + 2, sizeof *env);
    char remote[64];
    snprintf(remote, sizeof remote, "REMOTEHOST=%s", inet_ntoa(peer.sin_addr));
    memcpy(env, environ, n * sizeof *env);
    env[n] = remote;
    char in[4096];
    size_t have = 0;
    int open_ = 1;
    while (open_) {
      ssize_t r = read(c, in + have, sizeof in - have);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      have += (size_t)r;
      char *cr;
      while ((cr = memchr(in, '\r', have)) != NULL) {
        int st = run(program, env, devnull);
        char reply[64];
        int k = st < 0 ? snprintf(reply, sizeof reply, "__failure__\r\n")
                       : snprintf(reply, sizeof reply, "__over__ %d %d\r\n", (st >> 8) & 0xff,
                                  st & 0xff);
        if (send_all(c, reply, (size_t)k) != 0) {
          open_ = 0;
          break;
        }
        size_t used = (size_t)(cr - in) + 1;
        while (used < have && in[used] == '\n') ++used;
        memmove(in, in + used, have - used);
        have -= used;
      }
      if (have == sizeof in) have = 0; /* a line too long for the buffer: dropped */
    }
    free(env);
    close(c);
  }
}
