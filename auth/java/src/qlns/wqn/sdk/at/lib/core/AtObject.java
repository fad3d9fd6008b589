package qlns.wqn.sdk.at.lib.core;

/** A result wrapper: one object or an array of objects, with a number beside it. */
public class AtObject {
    private final Object object;
    private final Object[] objects;
    private final long value;

    public AtObject(Object object, long value) {
        this.object = object;
        this.objects = null;
        this.value = value;
    }

    public AtObject(Object[] objects, long value) {
        this.object = null;
        this.objects = objects;
        this.value = value;
    }

    public Object getObject() {
        return object;
    }

    public Object[] getObjects() {
        return objects;
    }

    public long getValue() {
        return value;
    }
}
