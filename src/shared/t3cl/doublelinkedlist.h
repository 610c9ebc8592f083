// An intrusive doubly linked list: the items carry their own links (prev, next and list, the
// list that holds them), so moving an item or a whole run between lists allocates nothing.
// The list owns nothing by itself: "destroying" an item gives it back to where it came from
// (a pixel to its clusterer's pixel pool, a cluster through Cluster::destroy).
// Not synchronised: a list and its items belong to one thread at a time.
#pragma once

#include <cstddef>

namespace t3cl {

// Gives an item back; defined for the two item types in the library.
class Tpx3Pixel;
class Cluster;
void destroyListItem(Tpx3Pixel* item);
void destroyListItem(Cluster* item);

template <typename T>
class DoubleLinkedList {
public:
    DoubleLinkedList() = default;
    DoubleLinkedList(const DoubleLinkedList&) = delete;
    DoubleLinkedList& operator=(const DoubleLinkedList&) = delete;
    // Gives every item back (pixels to their pool, clusters destroyed).
    virtual ~DoubleLinkedList() { DoubleLinkedList::clear(true); }

    // Empties the list; with destroyItems every item is given back as by removeItem.
    virtual void clear(bool destroyItems)
    {
        T* item = first;
        while (item) {
            T* next = item->next;
            item->prev = item->next = nullptr;
            item->list = nullptr;
            if (destroyItems)
                destroyListItem(item);
            item = next;
        }
        clearPointers();
    }
    // Forgets every item without touching it.
    virtual void clearPointers()
    {
        first = last = nullptr;
        count = 0;
    }
    // Inserts item after position (which must be in this list).
    virtual void insertAfter(T* position, T* item)
    {
        item->prev = position;
        item->next = position->next;
        if (position->next)
            position->next->prev = item;
        else
            last = item;
        position->next = item;
        item->list = this;
        ++count;
    }
    // Inserts item before position (which must be in this list).
    virtual void insertBefore(T* position, T* item)
    {
        item->next = position;
        item->prev = position->prev;
        if (position->prev)
            position->prev->next = item;
        else
            first = item;
        position->prev = item;
        item->list = this;
        ++count;
    }
    virtual void insertAsFirst(T* item)
    {
        if (!first)
            linkAsOnly(item);
        else
            insertBefore(first, item);
    }
    virtual void insertAsLast(T* item)
    {
        if (!last)
            linkAsOnly(item);
        else
            insertAfter(last, item);
    }
    virtual void append(T* item) { insertAsLast(item); }
    // Unlinks item (which must be in this list); with destroyItem gives it back.
    virtual void removeItem(T* item, bool destroyItem)
    {
        unlink(item);
        --count;
        if (destroyItem)
            destroyListItem(item);
    }
    // Unlinks the run firstItem..lastItem (in this list, in that order) and returns its length.
    // The run stays linked within itself with open ends; each item's list is cleared, and each
    // is given back when destroyItems is set.
    virtual size_t removeItemGroup(T* firstItem, T* lastItem, bool destroyItems)
    {
        const size_t n = detachRun(firstItem, lastItem);
        if (destroyItems) {
            T* item = firstItem;
            while (item) {
                T* next = item == lastItem ? nullptr : item->next;
                item->prev = item->next = nullptr;
                destroyListItem(item);
                item = next;
            }
        }
        return n;
    }
    // Moves the run firstItem..lastItem of source before `before` (an item of this list), or to
    // the end when before is null.
    virtual void moveItemGroupFromList(DoubleLinkedList<T>* source, T* firstItem, T* lastItem, T* before)
    {
        const size_t n = source->detachRun(firstItem, lastItem);
        for (T* item = firstItem;; item = item->next) {
            item->list = this;
            if (item == lastItem)
                break;
        }
        T* after = before ? before->prev : last;
        firstItem->prev = after;
        lastItem->next = before;
        if (after)
            after->next = firstItem;
        else
            first = firstItem;
        if (before)
            before->prev = lastItem;
        else
            last = lastItem;
        count += n;
    }
    // The item i steps from first; i must be below count.
    virtual T* item(size_t i)
    {
        T* it = first;
        while (i-- > 0)
            it = it->next;
        return it;
    }
    // Deletes the list object (for lists made with new).
    virtual void destroy() { delete this; }

    T* first = nullptr;
    T* last = nullptr;
    size_t count = 0;

protected:
    void linkAsOnly(T* item)
    {
        item->prev = item->next = nullptr;
        item->list = this;
        first = last = item;
        ++count;
    }
    // Unlinks item without touching count.
    void unlink(T* item)
    {
        if (item->prev)
            item->prev->next = item->next;
        else
            first = item->next;
        if (item->next)
            item->next->prev = item->prev;
        else
            last = item->prev;
        item->prev = item->next = nullptr;
        item->list = nullptr;
    }
    // Cuts the run out of this list, clearing each item's list; returns its length.
    size_t detachRun(T* firstItem, T* lastItem)
    {
        size_t n = 0;
        for (T* item = firstItem;; item = item->next) {
            item->list = nullptr;
            ++n;
            if (item == lastItem)
                break;
        }
        if (firstItem->prev)
            firstItem->prev->next = lastItem->next;
        else
            first = lastItem->next;
        if (lastItem->next)
            lastItem->next->prev = firstItem->prev;
        else
            last = firstItem->prev;
        firstItem->prev = nullptr;
        lastItem->next = nullptr;
        count -= n;
        return n;
    }
};

} // namespace t3cl
