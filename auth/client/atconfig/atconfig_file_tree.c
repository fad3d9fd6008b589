/* Each node sits in two structures at once: a doubly linked list that keeps creation order and a
   hash chain, threaded through its embedded name record, that makes lookup by name fast. The
   append and unlink helpers change both together, so a node is either in both or in neither. Path
   resolution walks or builds the tree one name at a time. A merge moves contents from a freshly
   read tree into the live one, so that existing nodes keep their addresses. Failures come back as
   codes or NULL, and nothing here records an error text. */
#define AT_ERR_SOURCE "atconfig_file"
/*
 * The tree of the configuration file back end: sections with their values and subsections in
 * creation order, each list indexed by name, reference-counted sections, path resolution and
 * the merge that a reload uses to keep the nodes callers hold.
 */
#include "client/atconfig/atconfig_file.h"

#include <string.h>

#include "client/common/at_alloc.h"
#include "qlnsat_errors.h"

/* Index */

#define INDEX_FIRST_SIZE 8u

/* The cast to unsigned char gives bytes above 127 the same hash whether or not char is signed.
   Names are hashed byte by byte, so lookup is case-sensitive. */
static unsigned int hash_name(const char *s, int len)
{
    unsigned int h = 2166136261u;
    int i;

    for (i = 0; i < len; i++) {
        h ^= (unsigned char)s[i];
        h *= 16777619u;
    }
    return h;
}

static int same_name(const atcf_named_t *n, const char *name, int len)
{
    return n->name.len == len && (len == 0 || memcmp(n->name.str, name, (size_t)len) == 0);
}

static void index_fini(atcf_index_t *ix)
{
    at_free(ix->buckets);
    ix->buckets = NULL;
    ix->nbuckets = 0;
    ix->count = 0;
}

/* The size must be a power of two, because size - 1 serves as the slot mask. Nodes are relinked by
   their stored hash without reading the names again: hash 29 sits in slot 5 of 8 buckets and moves
   to slot 13 of 16. */
static void index_rehash(atcf_index_t *ix, unsigned int size)
{
    atcf_named_t **b = at_calloc((int)(size * sizeof *b), NULL);
    unsigned int i;

    if (b == NULL)
        return; /* the old table keeps working, with longer chains */
    for (i = 0; i < ix->nbuckets; i++) {
        atcf_named_t *n = ix->buckets[i];
        while (n != NULL) {
            atcf_named_t *next = n->hnext;
            n->hnext = b[n->hash & (size - 1)];
            b[n->hash & (size - 1)] = n;
            n = next;
        }
    }
    at_free(ix->buckets);
    ix->buckets = b;
    ix->nbuckets = size;
}

/* The name must be set before this call and must not change while the node is indexed, since
   index_remove finds the chain by the stored hash. Duplicates are not checked; callers look the
   name up first. */
static int index_add(atcf_index_t *ix, atcf_named_t *n)
{
    unsigned int slot;

    /* Only the first table is essential. A later growth, such as 8 to 16 buckets when the ninth
       name arrives, may fail and the node still goes in. */
    if (ix->nbuckets == 0) {
        index_rehash(ix, INDEX_FIRST_SIZE);
        if (ix->nbuckets == 0)
            return QLNSAT_ERR_NOMEM;
    } else if (ix->count >= ix->nbuckets && ix->nbuckets < 0x10000000u) {
        index_rehash(ix, ix->nbuckets * 2);
    }
    n->hash = hash_name(n->name.str, n->name.len);
    slot = n->hash & (ix->nbuckets - 1);
    n->hnext = ix->buckets[slot];
    ix->buckets[slot] = n;
    ix->count++;
    return 0;
}

/* Callers cast the result to a value or a section, which needs the name record to be the first
   member of both. */
static atcf_named_t *index_find(const atcf_index_t *ix, const char *name, int len)
{
    unsigned int h;
    atcf_named_t *n;

    if (ix->nbuckets == 0)
        return NULL;
    h = hash_name(name, len);
    for (n = ix->buckets[h & (ix->nbuckets - 1)]; n != NULL; n = n->hnext)
        if (n->hash == h && same_name(n, name, len))
            return n;
    return NULL;
}

static void index_remove(atcf_index_t *ix, atcf_named_t *n)
{
    atcf_named_t **pp;

    if (ix->nbuckets == 0)
        return;
    /* Walking the address of each link lets the head of the chain and a later node be taken out in
       the same way. */
    for (pp = &ix->buckets[n->hash & (ix->nbuckets - 1)]; *pp != NULL; pp = &(*pp)->hnext) {
        if (*pp == n) {
            *pp = n->hnext;
            n->hnext = NULL;
            ix->count--;
            return;
        }
    }
}

/* The copy is made before the old string is freed, so a failure leaves s as it was and bytes may
   point into the old string. The copy gets a closing zero that len does not count. */
int atcf_string_set(at_string_t *s, const char *bytes, int len)
{
    char *copy;

    /* The largest int is refused because len + 1 would overflow. */
    if (len < 0 || len == 0x7fffffff)
        return QLNSAT_ERR_NOMEM;
    copy = at_alloc(len + 1);
    if (copy == NULL)
        return QLNSAT_ERR_NOMEM;
    if (len > 0)
        memcpy(copy, bytes, (size_t)len);
    copy[len] = '\0';
    at_free(s->str);
    s->str = copy;
    s->len = len;
    return 0;
}

/* Values */

static void value_free(atconfig_file_key_t *v)
{
    atcf_value_clear(v);
    at_strfini(&v->named.name);
    at_free(v);
}

/* The name and the list links stay, so a value in a section can be cleared and filled again in
   place. */
void atcf_value_clear(atconfig_file_key_t *v)
{
    at_strfini(&v->text);
    at_free(v->bytes);
    v->bytes = NULL;
    v->len = 0;
    v->dword = 0;
    v->type = ATCONFIG_VALUE_OTHER;
}

/* Moves the payload without allocating, so it cannot fail. The two must be different values,
   because v is cleared before from is read. */
void atcf_value_take(atconfig_file_key_t *v, atconfig_file_key_t *from)
{
    atcf_value_clear(v);
    v->type = from->type;
    v->text = from->text;
    v->dword = from->dword;
    v->bytes = from->bytes;
    v->len = from->len;
    /* Both values point to the same buffers at this moment; the final clear would free what v now
       owns if these stayed set. */
    from->text.str = NULL;
    from->text.len = 0;
    from->bytes = NULL;
    atcf_value_clear(from);
}

atconfig_file_key_t *atcf_find_value(const atconfig_file_section_t *s, const char *name, int len)
{
    return (atconfig_file_key_t *)index_find(&s->value_index, name, len);
}

static int append_value(atconfig_file_section_t *s, atconfig_file_key_t *v)
{
    /* Indexing is the one step that can fail, so it comes before any list link changes. On failure
       the value is in neither structure and still belongs to the caller. */
    int rc = index_add(&s->value_index, &v->named);

    if (rc != 0)
        return rc;
    v->next = NULL;
    v->prev = s->last_value;
    if (s->last_value != NULL)
        s->last_value->next = v;
    else
        s->values = v;
    s->last_value = v;
    return 0;
}

static void unlink_value(atconfig_file_section_t *s, atconfig_file_key_t *v)
{
    index_remove(&s->value_index, &v->named);
    /* An enumeration under way goes on with the value after the one taken away. */
    if (s->value_cursor == v)
        s->value_cursor = v->next;
    if (v->prev != NULL)
        v->prev->next = v->next;
    else
        s->values = v->next;
    if (v->next != NULL)
        v->next->prev = v->prev;
    else
        s->last_value = v->prev;
    v->prev = v->next = NULL;
}

/* A new value has the type ATCONFIG_VALUE_OTHER until the caller fills it, and the writer gives
   such a value no line. An existing one is returned with its old payload. */
int atcf_find_or_add_value(atconfig_file_section_t *s, const char *name, int len,
                           atconfig_file_key_t **out)
{
    atconfig_file_key_t *v = atcf_find_value(s, name, len);
    int rc;

    if (v != NULL) {
        *out = v;
        return 0;
    }
    v = at_calloc(sizeof *v, NULL);
    if (v == NULL)
        return QLNSAT_ERR_NOMEM;
    v->type = ATCONFIG_VALUE_OTHER;
    rc = atcf_string_set(&v->named.name, name, len);
    if (rc == 0)
        rc = append_value(s, v);
    if (rc != 0) {
        value_free(v);
        return rc;
    }
    *out = v;
    return 0;
}

void atcf_remove_value(atconfig_file_section_t *s, atconfig_file_key_t *v)
{
    unlink_value(s, v);
    value_free(v);
}

/* Sections */

static atconfig_file_section_t *section_alloc(const char *name, int nlen, const char *path,
                                              int plen)
{
    atconfig_file_section_t *s = at_calloc(sizeof *s, NULL);

    if (s == NULL)
        return NULL;
    /* This first reference is the tree's own, which atcf_section_remove gives up. */
    s->refs = 1;
    if (atcf_string_set(&s->named.name, name, nlen) != 0 ||
        atcf_string_set(&s->path, path, plen) != 0) {
        at_strfini(&s->named.name);
        at_strfini(&s->path);
        at_free(s);
        return NULL;
    }
    return s;
}

atconfig_file_section_t *atcf_root_new(void)
{
    return section_alloc("\\", 1, "\\", 1);
}

/* The result is not linked yet; atcf_add_child does that and sets the parent. Under "Security",
   the name "Logging" gets the path "Security\Logging", 8 + 1 + 7 = 16 bytes. */
atconfig_file_section_t *atcf_section_new(const atconfig_file_section_t *parent, const char *name,
                                          int len)
{
    atconfig_file_section_t *s;
    char *path;
    int plen;

    /* Paths carry no leading backslash, so a child of the root has its bare name as path. A
       missing parent alone does not mark the root: a removed section that is still referenced has
       none either. */
    if (parent->parent == NULL && parent->path.len == 1 && parent->path.str[0] == '\\')
        return section_alloc(name, len, name, len);
    if (parent->path.len > 0x7fffffff - len - 2)
        return NULL;
    plen = parent->path.len + 1 + len;
    path = at_alloc(plen + 1);
    if (path == NULL)
        return NULL;
    memcpy(path, parent->path.str, (size_t)parent->path.len);
    path[parent->path.len] = '\\';
    memcpy(path + parent->path.len + 1, name, (size_t)len);
    s = section_alloc(name, len, path, plen);
    at_free(path);
    return s;
}

void atcf_section_ref(atconfig_file_section_t *s)
{
    s->refs++;
}

/* Subsections are not freed here; atcf_section_remove takes them out before it drops the tree's
   reference. */
void atcf_section_unref(atconfig_file_section_t *s)
{
    if (--s->refs > 0)
        return;
    while (s->values != NULL)
        atcf_remove_value(s, s->values);
    index_fini(&s->value_index);
    index_fini(&s->sub_index);
    at_strfini(&s->named.name);
    at_strfini(&s->path);
    at_free(s);
}

atconfig_file_section_t *atcf_find_child(const atconfig_file_section_t *s, const char *name,
                                         int len)
{
    return (atconfig_file_section_t *)index_find(&s->sub_index, name, len);
}

int atcf_add_child(atconfig_file_section_t *s, atconfig_file_section_t *child)
{
    int rc = index_add(&s->sub_index, &child->named);

    if (rc != 0)
        return rc;
    child->parent = s;
    child->next = NULL;
    child->prev = s->last_sub;
    if (s->last_sub != NULL)
        s->last_sub->next = child;
    else
        s->subsections = child;
    s->last_sub = child;
    return 0;
}

static void unlink_child(atconfig_file_section_t *s, atconfig_file_section_t *child)
{
    index_remove(&s->sub_index, &child->named);
    if (s->sub_cursor == child)
        s->sub_cursor = child->next;
    if (child->prev != NULL)
        child->prev->next = child->next;
    else
        s->subsections = child->next;
    if (child->next != NULL)
        child->next->prev = child->prev;
    else
        s->last_sub = child->prev;
    child->prev = child->next = NULL;
    child->parent = NULL;
}

/* Works from the leaves up, each inner call unlinking the first subsection until none is left. A
   section that a caller still references survives with its values, but without parent or
   subsections. */
void atcf_section_remove(atconfig_file_section_t *s)
{
    while (s->subsections != NULL)
        atcf_section_remove(s->subsections);
    /* The root has no parent, nor has a section that a merge has unlinked but could not add. */
    if (s->parent != NULL)
        unlink_child(s->parent, s);
    atcf_section_unref(s);
}

void atcf_tree_free(atconfig_file_section_t *root)
{
    if (root == NULL)
        return;
    while (root->subsections != NULL)
        atcf_section_remove(root->subsections);
    atcf_section_unref(root);
}

/* Paths */

int atcf_resolve(atconfig_file_section_t *start, const char *path, int len, int create,
                 atconfig_file_section_t **out, int *created)
{
    atconfig_file_section_t *cur = start;
    int pos = 0;

    *out = NULL;
    if (created != NULL)
        *created = 0;
    /* Paths are relative to start. An empty one succeeds with no section, so a "[]" line leaves
       the parser without a current section. */
    if (len > 0 && path[0] == '\\')
        return QLNSAT_ERR_INVALIDARG;
    if (len == 0)
        return 0;
    /* For "A\B" the first pass takes "A" and sets pos to 2, the second takes "B" and sets pos to
       4, past the end. "A\" gives just "A", while "A\\B" gives "A" and then a child named "\B". */
    while (pos < len) {
        atconfig_file_section_t *next;
        int end;

        if (path[pos] == '\\') {
            end = len; /* a second backslash in a row: the rest is one name */
        } else {
            end = pos;
            while (end < len && path[end] != '\\')
                end++;
        }
        next = atcf_find_child(cur, path + pos, end - pos);
        if (next == NULL) {
            if (!create)
                return QLNSAT_ERR_NOTFOUND;
            next = atcf_section_new(cur, path + pos, end - pos);
            if (next == NULL)
                return QLNSAT_ERR_NOMEM;
            /* When memory runs out, only the section that could not be added is freed. Those
               created earlier on the path stay in the tree, and created stays 1 if there were any. */
            if (atcf_add_child(cur, next) != 0) {
                atcf_section_unref(next);
                return QLNSAT_ERR_NOMEM;
            }
            if (created != NULL)
                *created = 1;
        }
        cur = next;
        pos = end + 1; /* past the separator; a trailing one ends the path */
    }
    *out = cur;
    return 0;
}

/* Merge */

void atcf_merge(atconfig_file_section_t *live, atconfig_file_section_t *read, int full)
{
    atconfig_file_key_t *v, *vnext;
    atconfig_file_section_t *c, *cnext;

    /* With a and b live and b and c read, b takes the new payload in its old node and c is moved
       to the end of the list. A full merge then removes a; otherwise a stays. */
    for (v = read->values; v != NULL; v = vnext) {
        atconfig_file_key_t *mine = atcf_find_value(live, v->named.name.str, v->named.name.len);
        /* The next pointer is fetched before the value can be unlinked, which clears it. */
        vnext = v->next;
        if (mine != NULL) {
            atcf_value_take(mine, v);
            mine->seen = 1;
            continue;
        }
        unlink_value(read, v);
        if (append_value(live, v) != 0) {
            value_free(v); /* no memory: the value is missed until the next reload */
            continue;
        }
        v->seen = 1;
    }
    /* The seen marks are needed only within one merge and are reset here, so that the next one
       starts with none set. */
    for (v = live->values; v != NULL; v = vnext) {
        vnext = v->next;
        if (full && !v->seen)
            atcf_remove_value(live, v);
        else
            v->seen = 0;
    }

    for (c = read->subsections; c != NULL; c = cnext) {
        atconfig_file_section_t *mine = atcf_find_child(live, c->named.name.str, c->named.name.len);
        cnext = c->next;
        if (mine != NULL) {
            mine->seen = 1;
            atcf_merge(mine, c, full);
            continue;
        }
        /* A section new to this process: the read one moves over with its subtree; its path
         * is already the one it has here. */
        unlink_child(read, c);
        if (atcf_add_child(live, c) != 0) {
            atcf_section_remove(c);
            continue;
        }
        c->seen = 1;
    }
    /* A section missing from the read tree goes with its whole subtree in a full merge, though
       callers holding references keep their nodes. */
    for (c = live->subsections; c != NULL; c = cnext) {
        cnext = c->next;
        if (full && !c->seen)
            atcf_section_remove(c);
        else
            c->seen = 0;
    }
}
