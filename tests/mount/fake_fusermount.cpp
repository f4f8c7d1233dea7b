// A mount helper that hands the FUSE library an open /dev/fuse descriptor without
// mounting anything, as a helper (or kernel) that silently refuses the mount would
// leave it: the driver then believes the mount exists.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main() {
    const char* channel = std::getenv("_FUSE_COMMFD");
    if (channel == nullptr) return 1;
    int socket = std::atoi(channel);
    int device = open("/dev/fuse", O_RDWR);
    if (device < 0) return 1;

    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &device, sizeof(int));
    return sendmsg(socket, &message, 0) == 1 ? 0 : 1;
}
