/* The narrow C interface between the image reader and liberofs. liberofs' own
 * headers are C and stay inside erofs_access.c; every function here returns 0
 * or a negative error number unless it says otherwise. */
#ifndef RYX_IMAGE_EROFS_ACCESS_H
#define RYX_IMAGE_EROFS_ACCESS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ryx_erofs_image;
struct ryx_erofs_inode;

/* Opens the image that starts `offset` bytes into the open file `descriptor`
 * (borrowed, never closed here). Reads go through liberofs' device read path. */
int ryx_erofs_open(int descriptor, uint64_t offset, struct ryx_erofs_image **image);
void ryx_erofs_close(struct ryx_erofs_image *image);
uint64_t ryx_erofs_root(const struct ryx_erofs_image *image);

/* Reads inode `nid`; its type and permission bits and its size. An inode whose
 * layout cannot describe its size inside the image is -EFSCORRUPTED; so is a
 * read of a chunk-based file that meets a chunk outside the image. */
int ryx_erofs_inode_open(struct ryx_erofs_image *image, uint64_t nid,
                         struct ryx_erofs_inode **inode);
void ryx_erofs_inode_close(struct ryx_erofs_inode *inode);
uint32_t ryx_erofs_inode_mode(const struct ryx_erofs_inode *inode);
uint64_t ryx_erofs_inode_size(const struct ryx_erofs_inode *inode);

/* `length` bytes at `offset` of a file or link body (decompressed). */
int ryx_erofs_inode_read(struct ryx_erofs_inode *inode, void *buffer, uint64_t offset,
                         uint64_t length);

/* Calls `entry` for every entry of a directory except its own "." and ".."
 * entries, with the name as stored (not terminated). A non-zero result of
 * `entry` ends the walk and is returned. The library checks the entry order and
 * the "." and ".." entries; the caller checks the names. */
typedef int (*ryx_erofs_entry_fn)(void *context, const char *name, size_t length,
                                  uint64_t nid);
int ryx_erofs_inode_list(struct ryx_erofs_inode *inode, ryx_erofs_entry_fn entry,
                         void *context);

#ifdef __cplusplus
}
#endif

#endif
