// A stand-in for the host's command-file services, as a FUSE file system.
//
//   cmdfile_fuse STATEDIR MOUNTPOINT
//
// STATEDIR scripts what is shown under MOUNTPOINT: every directory of STATEDIR is a directory,
// every file "P.reply" makes a command file "P". Each open of a command file gets its own reply
// buffer: a write records the bytes and loads the reply from "P.reply" as it stands at that
// moment; reads then return that reply. When "P.match1", "P.match2", ... exist (numbered from 1
// without gaps), the first whose text occurs in the bytes written selects "P.reply1", "P.reply2",
// ... instead, so one command file can answer each request differently (a storage pool's volumes
// by pool name). Every open, truncate and write is appended to "P.log"
// ("open <mode>\n", "truncate <size>\n", "write <offset> <size>\n<bytes>\n"). When "P.short"
// holds a number N, a write accepts at most N bytes. The mount uses direct_io, so every write(2)
// of a client reaches the stand-in as it was made. "ready" is printed on standard output once the
// mount stands; the program ends when the file system is unmounted or its parent ends.
#define _GNU_SOURCE  // memmem
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

static char state_dir[PATH_MAX];

struct handle {
  char path[PATH_MAX];
  char* reply;
  size_t reply_len;
};

static int state_path(char* out, const char* path, const char* suffix) {
  int n = snprintf(out, PATH_MAX, "%s%s%s", state_dir, path, suffix);
  return n < 0 || n >= PATH_MAX ? -ENAMETOOLONG : 0;
}

static int read_whole(const char* file, char** data, size_t* len) {
  FILE* f = fopen(file, "rb");
  if (!f) return -errno;
  size_t cap = 4096, n = 0;
  char* buf = malloc(cap);
  size_t got;
  while (buf && (got = fread(buf + n, 1, cap - n, f)) > 0) {
    n += got;
    if (n == cap) {
      char* bigger = realloc(buf, cap *= 2);
      if (!bigger) free(buf);
      buf = bigger;
    }
  }
  fclose(f);
  if (!buf) return -ENOMEM;
  *data = buf;
  *len = n;
  return 0;
}

static void append_log(const char* path, const char* line, const char* bytes, size_t len) {
  char file[PATH_MAX];
  if (state_path(file, path, ".log") != 0) return;
  FILE* f = fopen(file, "ab");
  if (!f) return;
  fputs(line, f);
  if (bytes) {
    fwrite(bytes, 1, len, f);
    fputc('\n', f);
  }
  fclose(f);
}

static void* cf_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->direct_io = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return NULL;
}

static int cf_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  char file[PATH_MAX];
  memset(st, 0, sizeof *st);
  if (state_path(file, path, "") != 0) return -ENAMETOOLONG;
  struct stat real;
  if (stat(file, &real) == 0 && S_ISDIR(real.st_mode)) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (state_path(file, path, ".reply") != 0) return -ENAMETOOLONG;
  if (stat(file, &real) != 0 || !S_ISREG(real.st_mode)) return -ENOENT;
  st->st_mode = S_IFREG | 0666;
  st->st_nlink = 1;
  return 0;
}

static int cf_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)off;
  (void)fi;
  (void)flags;
  char dir[PATH_MAX];
  if (state_path(dir, path, "") != 0) return -ENAMETOOLONG;
  char cmd[PATH_MAX];
  DIR* d = opendir(dir);
  if (!d) return -errno;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    size_t n = strlen(e->d_name);
    if (e->d_type == DT_DIR && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      fill(buf, e->d_name, NULL, 0, 0);
    } else if (n > 6 && strcmp(e->d_name + n - 6, ".reply") == 0 && n - 6 < sizeof cmd) {
      memcpy(cmd, e->d_name, n - 6);
      cmd[n - 6] = '\0';
      fill(buf, cmd, NULL, 0, 0);
    }
  }
  closedir(d);
  return 0;
}

static int cf_open(const char* path, struct fuse_file_info* fi) {
  struct stat st;
  int rc = cf_getattr(path, &st, NULL);
  if (rc != 0) return rc;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  struct handle* h = calloc(1, sizeof *h);
  if (!h) return -ENOMEM;
  snprintf(h->path, sizeof h->path, "%s", path);
  fi->fh = (uint64_t)(uintptr_t)h;
  fi->direct_io = 1;
  const char* mode = (fi->flags & O_ACCMODE) == O_RDWR     ? "O_RDWR"
                     : (fi->flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY"
                                                           : "O_RDONLY";
  char line[64];
  snprintf(line, sizeof line, "open %s%s\n", mode, (fi->flags & O_APPEND) ? " O_APPEND" : "");
  append_log(path, line, NULL, 0);
  return 0;
}

static int cf_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  (void)fi;
  char line[64];
  snprintf(line, sizeof line, "truncate %lld\n", (long long)size);
  append_log(path, line, NULL, 0);
  return 0;
}

static int cf_write(const char* path, const char* data, size_t size, off_t off,
                    struct fuse_file_info* fi) {
  struct handle* h = (struct handle*)(uintptr_t)fi->fh;
  char file[PATH_MAX];
  if (state_path(file, path, ".short") == 0) {
    char* text;
    size_t len;
    if (read_whole(file, &text, &len) == 0) {
      size_t limit = (size_t)strtoul(text, NULL, 10);
      free(text);
      if (limit < size) size = limit;
    }
  }
  char line[96];
  snprintf(line, sizeof line, "write %lld %zu\n", (long long)off, size);
  append_log(path, line, data, size);
  if (state_path(file, path, ".reply") != 0) return -ENAMETOOLONG;
  for (int k = 1;; ++k) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".match%d", k);
    char match_file[PATH_MAX];
    char* needle;
    size_t needle_len;
    if (state_path(match_file, path, suffix) != 0 ||
        read_whole(match_file, &needle, &needle_len) != 0)
      break;
    int found = needle_len > 0 && memmem(data, size, needle, needle_len) != NULL;
    free(needle);
    if (found) {
      snprintf(suffix, sizeof suffix, ".reply%d", k);
      if (state_path(file, path, suffix) != 0) return -ENAMETOOLONG;
      break;
    }
  }
  char* reply;
  size_t len;
  int rc = read_whole(file, &reply, &len);
  if (rc != 0) return rc;
  free(h->reply);
  h->reply = reply;
  h->reply_len = len;
  return (int)size;
}

static int cf_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)path;
  struct handle* h = (struct handle*)(uintptr_t)fi->fh;
  if (off < 0 || (size_t)off >= h->reply_len) return 0;
  size_t n = h->reply_len - (size_t)off;
  if (n > size) n = size;
  memcpy(buf, h->reply + off, n);
  return (int)n;
}

static int cf_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  struct handle* h = (struct handle*)(uintptr_t)fi->fh;
  free(h->reply);
  free(h);
  return 0;
}

static const struct fuse_operations ops = {
    .getattr = cf_getattr,
    .truncate = cf_truncate,
    .open = cf_open,
    .read = cf_read,
    .write = cf_write,
    .release = cf_release,
    .readdir = cf_readdir,
    .init = cf_init,
};

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s STATEDIR MOUNTPOINT\n", argv[0]);
    return 2;
  }
  // A test program that dies must not leave its mounts behind: end with it (the signal
  // handlers below then unmount).
  pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) return 1;
  if (!realpath(argv[1], state_dir)) {
    perror(argv[1]);
    return 2;
  }
  char* fuse_argv[] = {argv[0], "-o", "auto_unmount,fsname=cmdfile_fuse", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, NULL);
  if (!fuse) return 1;
  if (fuse_mount(fuse, argv[2]) != 0) {
    fprintf(stderr, "cannot mount %s\n", argv[2]);
    fuse_destroy(fuse);
    return 1;
  }
  if (fuse_set_signal_handlers(fuse_get_session(fuse)) != 0) {
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  int rc = fuse_loop(fuse);
  fuse_remove_signal_handlers(fuse_get_session(fuse));
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  return rc == 0 ? 0 : 1;
}
