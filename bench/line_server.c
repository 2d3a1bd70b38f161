/* The yardstick for qlxd's operator service: a single-threaded poll-loop line server.
 * Every line a client sends (ended by a carriage return, as the operator protocol ends its
 * lines; line feeds are skipped) is answered with the bytes of REPLY-FILE, so that the reply
 * has exactly the size of the reply qlxd gives to the request measured.
 *   line_server REPLY-FILE [ADDRESS]
 * Listens on ADDRESS (default 127.0.0.1) at a port of the kernel's choice, prints that port
 * on standard output once it listens, and serves until it gets SIGTERM or SIGINT. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

/* Loads the reply into memory once, then runs one poll loop over the listening socket and a fixed
   table of clients. Each pass rebuilds the poll set from the table, accepts new connections, then
   reads from the ready clients, queues one copy of the reply per carriage return and writes what
   the socket takes. All sockets are non-blocking, so unsent bytes wait in the client's own buffer
   until poll reports room. The signal handler only sets a flag, which the loop tests before each
   pass. */
enum { kMaxClients = 64, kInBuf = 65536 };

/* A slot is free when fd is -1. The slot owns out, which is reused from reply to reply and freed
   by drop(). */
struct client {
  int fd;
  char *out; /* replies not yet written */
  size_t out_len, out_cap;
};

static volatile sig_atomic_t stop_flag;

static void on_stop(int sig) {
  (void)sig;
  stop_flag = 1;
}

/* The caller frees the result. NULL stands for an empty file, one above 1 MiB, a failed call, or a
   file that ends before the size fstat gave. */
static char *read_reply(const char *path, size_t *len) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > (1 << 20)) {
    close(fd);
    return NULL;
  }
  char *buf = malloc((size_t)st.st_size);
  size_t got = 0;
  while (buf && got < (size_t)st.st_size) {
    ssize_t n = read(fd, buf + got, (size_t)st.st_size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      free(buf);
      buf = NULL;
      break;
    }
    got += (size_t)n;
  }
  close(fd);
  *len = got;
  return buf;
}

/* Capacity doubles from 4096: with 3000-byte replies, the second needs 6000 and grows the buffer
   to 8192. On -1 the old buffer is still intact and owned by the client. */
static int queue_reply(struct client *c, const char *reply, size_t len) {
  if (c->out_len + len > c->out_cap) {
    size_t cap = c->out_cap ? c->out_cap : 4096;
    while (cap < c->out_len + len) cap *= 2;
    char *p = realloc(c->out, cap);
    if (!p) return -1;
    c->out = p;
    c->out_cap = cap;
  }
  memcpy(c->out + c->out_len, reply, len);
  c->out_len += len;
  return 0;
}

/* Writes what is queued; -1 when the client is gone. */
static int flush_out(struct client *c) {
  size_t done = 0;
  while (done < c->out_len) {
    ssize_t n = write(c->fd, c->out + done, c->out_len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      /* The socket is full: the rest stays queued, and main asks for POLLOUT while out_len is not
         zero. */
      if (errno == EAGAIN) break;
      return -1;
    }
    done += (size_t)n;
  }
  /* Unsent bytes move to the front, where queue_reply() appends after them; the ranges may
     overlap, hence memmove. */
  memmove(c->out, c->out + done, c->out_len - done);
  c->out_len -= done;
  return 0;
}

static void drop(struct client *c) {
  close(c->fd);
  free(c->out);
  memset(c, 0, sizeof *c);
  /* Zero is a valid descriptor, so the cleared slot needs -1 to count as free. */
  c->fd = -1;
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: line_server REPLY-FILE [ADDRESS]\n");
    return 2;
  }
  size_t reply_len = 0;
  char *reply = read_reply(argv[1], &reply_len);
  if (!reply) {
    fprintf(stderr, "line_server: cannot read the reply file %s\n", argv[1]);
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  /* Writing to a closed connection then fails with EPIPE, which flush_out() reports, instead of
     ending the process. */
  signal(SIGPIPE, SIG_IGN);

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (lfd < 0) {
    perror("line_server: socket");
    return 1;
  }
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr;
  /* The port stays 0, which lets the kernel choose; getsockname() then puts the chosen one into
     addr. */
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, argc == 3 ? argv[2] : "127.0.0.1", &addr.sin_addr) != 1) {
    fprintf(stderr, "line_server: bad address\n");
    return 2;
  }
  socklen_t alen = sizeof addr;
  if (bind(lfd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(lfd, 128) != 0 ||
      getsockname(lfd, (struct sockaddr *)&addr, &alen) != 0) {
    perror("line_server: bind/listen");
    return 1;
  }
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);

  struct client clients[kMaxClients];
  for (int i = 0; i < kMaxClients; ++i) {
    memset(&clients[i], 0, sizeof clients[i]);
    clients[i].fd = -1;
  }
  static char in[kInBuf];
  struct pollfd pfd[kMaxClients + 1];
  while (!stop_flag) {
    int n = 0;
    pfd[n].fd = lfd;
    pfd[n].events = POLLIN;
    ++n;
    /* Maps a poll position to its client slot: with slots 0 and 2 in use, index[2] is 2. Position
       0 is the listener and has no entry. */
    int index[kMaxClients + 1];
    for (int i = 0; i < kMaxClients; ++i) {
      if (clients[i].fd < 0) continue;
      pfd[n].fd = clients[i].fd;
      pfd[n].events = POLLIN | (clients[i].out_len ? POLLOUT : 0);
      index[n] = i;
      ++n;
    }
    if (poll(pfd, (nfds_t)n, -1) < 0) {
      if (errno == EINTR) continue;
      perror("line_server: poll");
      return 1;
    }
    if (pfd[0].revents & POLLIN) {
      /* Takes every waiting connection until accept4 fails. New clients are not in this pass's
         poll set, so they are first read in the next one. */
      for (;;) {
        int cfd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0) break;
        int slot = -1;
        for (int i = 0; i < kMaxClients && slot < 0; ++i)
          if (clients[i].fd < 0) slot = i;
        if (slot < 0) {
          close(cfd);
          continue;
        }
        setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        clients[slot].fd = cfd;
      }
    }
    for (int k = 1; k < n; ++k) {
      struct client *c = &clients[index[k]];
      if (c->fd < 0 || !pfd[k].revents) continue;
      /* Hangups and errors also go through read(), whose result decides whether the client is
         dropped. */
      if (pfd[k].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = read(c->fd, in, sizeof in);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
          drop(c);
          continue;
        }
        /* Only carriage returns count, so a line split over two reads needs no saved state, and
           "a\rb\r" in one read queues two replies. */
        for (ssize_t i = 0; i < got; ++i)
          if (in[i] == '\r' && queue_reply(c, reply, reply_len) != 0) {
            drop(c);
            break;
          }
        if (c->fd < 0) continue;
      }
      /* Tries to write at once rather than waiting for a POLLOUT pass, and also serves clients
         woken by POLLOUT alone. */
      if (c->out_len && flush_out(c) != 0) drop(c);
    }
  }
  for (int i = 0; i < kMaxClients; ++i)
    if (clients[i].fd >= 0) drop(&clients[i]);
  close(lfd);
  free(reply);
  return 0;
}
