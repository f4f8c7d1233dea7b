#include "image/erofs_access.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "erofs/dir.h"
#include "erofs/internal.h"
#include "erofs/print.h"

/* The packed file of fragment images is read from the image each time. Its
 * cache (erofs_packedfile_init, which the FUSE driver uses) would make a
 * temporary file and size a bitmap and buffers on the image's word alone. */
struct ryx_erofs_image {
    struct erofs_sb_info sbi;
    /* The bytes an inode's data may use: the superblock's block count, cut
     * where the file ends. liberofs pads reads past the end of the file with
     * zeros, so without this bound a few bytes of metadata could describe a
     * file of any size. */
    uint64_t bytes;
    /* The packed inode that holds fragments: whether there is one that passed
     * the checks below, and its size. */
    int packed_usable;
    uint64_t packed_size;
};

struct ryx_erofs_inode {
    struct erofs_inode inode;
    const struct ryx_erofs_image *image;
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

/* True when [start, start + length) lies inside the image's bytes. */
static int inside_image(const struct ryx_erofs_image *image, uint64_t start, uint64_t length)
{
    return start <= image->bytes && length <= image->bytes - start;
}

static uint64_t blocks_for(uint64_t bytes, unsigned int bits)
{
    return (bytes >> bits) + ((bytes & ((1ULL << bits) - 1)) != 0);
}

/* Whether the image holds what the inode's layout needs to describe its
 * declared size: flat data blocks inside the image, an inline tail behind
 * the inode inside it (liberofs keeps it to the inode's block), a chunk index
 * (holes included) and a compressed file's lcluster index that fit. Chunk addresses are checked as they are read
 * (check_chunks). A size past the largest file offset is corrupt whatever the
 * layout: liberofs' extent arithmetic wraps around there. */
static int check_layout(const struct ryx_erofs_image *image, struct erofs_inode *vi)
{
    const unsigned int bits = image->sbi.blkszbits;
    const uint64_t size = vi->i_size;
    const uint64_t meta_end = erofs_iloc(vi) + vi->inode_isize + vi->xattr_isize;
    uint64_t count, start;

    if (size > INT64_MAX)
        return -EFSCORRUPTED;
    if (size == 0)
        return 0;
    switch (vi->datalayout) {
    case EROFS_INODE_FLAT_PLAIN:
        return inside_image(image, (uint64_t)vi->u.i_blkaddr << bits,
                            blocks_for(size, bits) << bits) ? 0 : -EFSCORRUPTED;
    case EROFS_INODE_FLAT_INLINE:
        /* Whole blocks at the block address, the rest after the inode. */
        count = blocks_for(size, bits) - 1;
        if (count && !inside_image(image, (uint64_t)vi->u.i_blkaddr << bits, count << bits))
            return -EFSCORRUPTED;
        return inside_image(image, meta_end, size - (count << bits)) ? 0 : -EFSCORRUPTED;
    case EROFS_INODE_CHUNK_BASED: {
        const unsigned int unit = (vi->u.chunkformat & EROFS_CHUNK_FORMAT_INDEXES)
            ? sizeof(struct erofs_inode_chunk_index) : EROFS_BLOCK_MAP_ENTRY_SIZE;

        count = blocks_for(size, vi->u.chunkbits);
        start = round_up(meta_end, unit);
        return inside_image(image, start, count * unit) ? 0 : -EFSCORRUPTED;
    }
    case EROFS_INODE_COMPRESSED_FULL:
    case EROFS_INODE_COMPRESSED_COMPACT: {
        /* Reads the map header; an error here is left to the reads, which
         * meet it again. */
        struct erofs_map_blocks map = { .index = UINT_MAX, .m_la = 0 };

        if (z_erofs_map_blocks_iter(vi, &map, 0))
            return 0;
        if (vi->z_advise & Z_EROFS_ADVISE_FRAGMENT_PCLUSTER) {
            /* Fragments are read from the packed inode, which must be sound:
             * the whole file when it is a fragment, at least the start of its
             * tail otherwise (past its end the packed inode reads as zeros). */
            if (!image->packed_usable || vi->fragmentoff > image->packed_size)
                return -EFSCORRUPTED;
            if (!vi->z_tailextent_headlcn)
                return size <= image->packed_size - vi->fragmentoff ? 0 : -EFSCORRUPTED;
        }
        /* Every logical cluster has an index entry: 8 bytes in the full
         * format, at least 2 in the compact one. */
        count = blocks_for(size, vi->z_logical_clusterbits);
        if (vi->datalayout == EROFS_INODE_COMPRESSED_FULL)
            return inside_image(image, Z_EROFS_FULL_INDEX_ALIGN(meta_end),
                                count * sizeof(struct z_erofs_lcluster_index))
                ? 0 : -EFSCORRUPTED;
        return inside_image(image, round_up(meta_end, 8) + sizeof(struct z_erofs_map_header),
                            count * 2) ? 0 : -EFSCORRUPTED;
    }
    default:
        return 0;
    }
}

/* The mapped chunks of [offset, offset + length) of a chunk-based inode lie
 * inside the image; holes need no bytes. */
static int check_chunks(const struct ryx_erofs_image *image, struct erofs_inode *vi,
                        uint64_t offset, uint64_t length)
{
    struct erofs_map_blocks map = { .index = UINT_MAX };
    const uint64_t end = offset + length;
    uint64_t next = offset;
    int ret;

    while (next < end) {
        map.m_la = next;
        ret = erofs_map_blocks(vi, &map, 0);
        if (ret)
            return ret;
        if (!map.m_llen)
            return -EFSCORRUPTED;
        if ((map.m_flags & EROFS_MAP_MAPPED) && !inside_image(image, map.m_pa, map.m_plen))
            return -EFSCORRUPTED;
        next = map.m_la + map.m_llen;
    }
    return 0;
}

int ryx_erofs_open(int descriptor, uint64_t offset, struct ryx_erofs_image **image)
{
    struct ryx_erofs_image *opened;
    struct erofs_inode packed;
    struct stat status;
    int ret;

    quiet_library();
    if (fstat(descriptor, &status) != 0)
        return -errno;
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
    opened->bytes = (uint64_t)status.st_size > offset ? (uint64_t)status.st_size - offset : 0;
    if (opened->sbi.total_blocks < (opened->bytes >> opened->sbi.blkszbits))
        opened->bytes = opened->sbi.total_blocks << opened->sbi.blkszbits;
    /* A packed inode that cannot be read or fails the checks leaves the image
     * readable; only the files with fragments in it are corrupt. */
    if (erofs_sb_has_fragments(&opened->sbi) && opened->sbi.packed_nid > 0) {
        packed = (struct erofs_inode){ .sbi = &opened->sbi, .nid = opened->sbi.packed_nid };
        if (erofs_read_inode_from_disk(&packed) == 0 && check_layout(opened, &packed) == 0) {
            opened->packed_usable = 1;
            opened->packed_size = packed.i_size;
        }
    }
    *image = opened;
    return 0;
}

void ryx_erofs_close(struct ryx_erofs_image *image)
{
    if (!image)
        return;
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
    opened->image = image;
    ret = erofs_read_inode_from_disk(&opened->inode);
    if (!ret)
        ret = check_layout(image, &opened->inode);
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
    int ret;

    if (offset > inode->inode.i_size || length > inode->inode.i_size - offset)
        return -EINVAL;
    if (inode->inode.datalayout == EROFS_INODE_CHUNK_BASED) {
        ret = check_chunks(inode->image, &inode->inode, offset, length);
        if (ret)
            return ret;
    }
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
