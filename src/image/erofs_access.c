#include "image/erofs_access.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "erofs/dir.h"
#include "erofs/fragments.h"
#include "erofs/internal.h"
#include "erofs/print.h"

struct ryx_erofs_image {
    struct erofs_sb_info sbi;
    int packed_open;
};

struct ryx_erofs_inode {
    struct erofs_inode inode;
};

/* liberofs reports through its own stderr lines; the reader's callers write
 * their own messages from the error numbers, so the library stays quiet. */
static void quiet_library(void)
{
    static int done;

    if (!done) {
        erofs_init_configure();
        cfg.c_dbg_lvl = -1;
        done = 1;
    }
}

int ryx_erofs_open(int descriptor, uint64_t offset, struct ryx_erofs_image **image)
{
    struct ryx_erofs_image *opened;
    int ret;

    quiet_library();
    opened = calloc(1, sizeof(*opened));
    if (!opened)
        return -ENOMEM;
    opened->sbi.bdev.fd = descriptor;
    opened->sbi.bdev.offset = offset;
    ret = erofs_read_superblock(&opened->sbi);
    if (ret) {
        free(opened);
        return ret;
    }
    if (erofs_sb_has_fragments(&opened->sbi) && opened->sbi.packed_nid > 0) {
        ret = erofs_packedfile_init(&opened->sbi, false);
        if (ret) {
            erofs_put_super(&opened->sbi);
            free(opened);
            return ret;
        }
        opened->packed_open = 1;
    }
    *image = opened;
    return 0;
}

void ryx_erofs_close(struct ryx_erofs_image *image)
{
    if (!image)
        return;
    if (image->packed_open)
        erofs_packedfile_exit(&image->sbi);
    erofs_put_super(&image->sbi);
    free(image);
}

uint64_t ryx_erofs_root(const struct ryx_erofs_image *image)
{
    return image->sbi.root_nid;
}

int ryx_erofs_inode_open(struct ryx_erofs_image *image, uint64_t nid,
                         struct ryx_erofs_inode **inode)
{
    struct ryx_erofs_inode *opened = calloc(1, sizeof(*opened));
    int ret;

    if (!opened)
        return -ENOMEM;
    opened->inode.sbi = &image->sbi;
    opened->inode.nid = nid;
    ret = erofs_read_inode_from_disk(&opened->inode);
    if (ret) {
        free(opened);
        return ret;
    }
    *inode = opened;
    return 0;
}

void ryx_erofs_inode_close(struct ryx_erofs_inode *inode)
{
    free(inode);
}

uint32_t ryx_erofs_inode_mode(const struct ryx_erofs_inode *inode)
{
    return inode->inode.i_mode;
}

uint64_t ryx_erofs_inode_size(const struct ryx_erofs_inode *inode)
{
    return inode->inode.i_size;
}

int ryx_erofs_inode_read(struct ryx_erofs_inode *inode, void *buffer, uint64_t offset,
                         uint64_t length)
{
    if (offset > inode->inode.i_size || length > inode->inode.i_size - offset)
        return -EINVAL;
    return erofs_pread(&inode->inode, buffer, length, offset);
}

struct list_walk {
    struct erofs_dir_context ctx;
    ryx_erofs_entry_fn entry;
    void *context;
};

static int list_one(struct erofs_dir_context *ctx)
{
    struct list_walk *walk = (struct list_walk *)ctx;

    if (ctx->dot_dotdot)
        return 0;
    return walk->entry(walk->context, ctx->dname, ctx->de_namelen, ctx->de_nid);
}

int ryx_erofs_inode_list(struct ryx_erofs_inode *inode, ryx_erofs_entry_fn entry,
                         void *context)
{
    struct list_walk walk = {
        .ctx = { .dir = &inode->inode, .cb = list_one },
        .entry = entry,
        .context = context,
    };

    if (!S_ISDIR(inode->inode.i_mode))
        return -ENOTDIR;
    return erofs_iterate_dir(&walk.ctx, true);
}
